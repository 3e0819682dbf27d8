// The archive engine's errors (facility 0x17) and their builders. Every builder returns the error
// for the caller to throw or park; none throws. Texts are catalog messages. Parameters are named
// 64-bit numbers read through the record's operations, never substituted into the text. Safe from
// any thread.
#pragma once

#include <cstdint>

#include "platform/hostcommon/error.h"

namespace ArchiveApi {

inline constexpr uint32_t kStreamCorruptedError = 0x1703E8;
inline constexpr uint32_t kInvalidApiUsageError = 0x1703E9;
inline constexpr uint32_t kUnexpectedEndOfStreamError = 0x1703EA;
inline constexpr uint32_t kReadError = 0x1703EC;
inline constexpr uint32_t kWriteError = 0x1703ED;
inline constexpr uint32_t kMetadataCorruptedError = 0x1703EE;
inline constexpr uint32_t kDataCorruptedError = 0x1703EF;
inline constexpr uint32_t kSizeLessThanExpectedError = 0x1703F0;
inline constexpr uint32_t kBlockTooBigError = 0x1703F2;
inline constexpr uint32_t kCompressionError = 0x1703F4;
inline constexpr uint32_t kDecompressionError = 0x1703F5;
inline constexpr uint32_t kUnsupportedVersionError = 0x1703F6;
inline constexpr uint32_t kLinkedPositionUnknownError = 0x1703F7;
inline constexpr uint32_t kQuotaExceededError = 0x1703F8;
inline constexpr uint32_t kHashReadWarning = 0x170402;
inline constexpr uint32_t kNoSessionError = 0x170404;

// A position in a stream as input streams report it.
struct StreamPosition {
  uint64_t unit_offset;
  uint32_t offset_in_unit;
};

Common::Error MakeStreamCorruptedError(const Common::LineTag& site);
Common::Error MakeInvalidApiUsageError(const Common::LineTag& site);
Common::Error MakeInvalidApiUsageErrorForItem(const Common::LineTag& site, uint64_t item_id);
Common::Error MakeUnexpectedEndOfStreamError(const Common::LineTag& site);
// `cause` is the failing stream's error; an empty one attaches nothing.
Common::Error MakeReadError(const Common::LineTag& site, const Common::Error& cause);
Common::Error MakeWriteError(const Common::LineTag& site, const Common::Error& cause);
Common::Error MakeMetadataCorruptedError(const Common::LineTag& site);
// Parameters "AbsoluteOffset" and "Offset".
Common::Error MakeMetadataCorruptedErrorAt(const Common::LineTag& site,
                                           const StreamPosition& position);
// Parameter "ItemId".
Common::Error MakeMetadataCorruptedErrorForItem(const Common::LineTag& site, uint64_t item_id);
Common::Error MakeDataCorruptedError(const Common::LineTag& site);
// Parameters "CurrentBlockType", "CurrentOffset", "NextBlockType", "NextOffset".
Common::Error MakeDataCorruptedErrorAtBlocks(const Common::LineTag& site, uint8_t current_type,
                                             uint64_t current_offset, uint8_t next_type,
                                             uint64_t next_offset);
Common::Error MakeSizeLessThanExpectedError(const Common::LineTag& site);
// Data of an item that fails its check (0x1703EF) or ends before its recorded size (0x1703F0).
// Parameters "ItemId", "AttributeId" and "DataOffset", the attribute byte where the fault shows.
Common::Error MakeDataCorruptedErrorForItem(const Common::LineTag& site, uint64_t item_id,
                                            uint32_t attribute_id, uint64_t data_offset);
Common::Error MakeSizeLessThanExpectedErrorForItem(const Common::LineTag& site, uint64_t item_id,
                                                   uint32_t attribute_id, uint64_t data_offset);
// Parameter "size".
Common::Error MakeBlockTooBigError(const Common::LineTag& site, uint32_t size);
Common::Error MakeCompressionError(const Common::LineTag& site);
Common::Error MakeDecompressionError(const Common::LineTag& site);
// Parameters "UnitOffset" and "SizeAndType"; `cause` attached.
Common::Error MakeDecompressionErrorAtUnit(const Common::LineTag& site, uint64_t unit_offset,
                                           uint32_t size_and_type, const Common::Error& cause);
Common::Error MakeUnsupportedVersionError(const Common::LineTag& site);
// Parameter "ItemId".
Common::Error MakeLinkedPositionUnknownError(const Common::LineTag& site, uint64_t item_id);
Common::Error MakeQuotaExceededError(const Common::LineTag& site);
// The fixed narrow text "Warning: Hash read error".
Common::Error MakeHashReadWarning(const Common::LineTag& site);
// No text.
Common::Error MakeNoSessionError(const Common::LineTag& site);

// Throws a copy of `error` (sharing its records) when its code is not 0.
void ThrowIfError(const Common::Error& error);

}  // namespace ArchiveApi
