// The framing of both archive files: the block header word, the block types, the unit block's
// header and trailer sizes, the padding block and the check header. Pure functions; safe from any
// thread. Every integer is stored little-endian.
//
// Header word (u32):  bits 0-3 compression nibble (0 stored, 8 zlib; 7 only in a check header),
//                     bits 4-7 block type (word & 0xF0), bits 8-31 packed size (0 to 0xFFFFFF).
//
// Unit block (P = padding unit, H = 4 or 20, S = payload bytes):
//   0        H   inner word alone, or the check header (below)
//   H        S   payload: u32 content length L, then L content bytes; stored, or one zlib stream
//   H+S      Z   zero bytes, Z = PS - 4 - S
//   H+S+Z    4   trailer: type 0x70, the unit's nibble, PS
// with PS = P * ceil((S + H + 4) / P) - H, so every block is a multiple of P long.
//
// Check header (metadata units and revert markers of format numbers above 513):
//   0  4  0x00001477     4  4  CRC-32 of these 20 bytes taken with this field 0
//   8  8  zero           16 4  the inner word
//
// Padding block (to move offset O to a multiple of P; Z = P * ceil((O + 16) / P) - (O + 16)):
//   0  4  type 0x40, nibble 8, Z + 12    4  8  78 01 03 00 00 00 00 01 (an empty zlib stream)
//   12 Z  zero bytes                     12+Z 4  trailer: type 0x70, nibble 8, Z + 12
#pragma once

#include <cstdint>
#include <vector>

namespace ArchiveApi {

inline constexpr uint8_t kRevertMarkerType = 0x10;
inline constexpr uint8_t kPaddingBlockType = 0x40;
inline constexpr uint8_t kPaddingContinuationType = 0x50;
inline constexpr uint8_t kGatheredUnitType = 0x60;
inline constexpr uint8_t kTrailerType = 0x70;
inline constexpr uint8_t kMetadataUnitType = 0x80;
inline constexpr uint8_t kWholeStreamUnitType = 0x90;
inline constexpr uint8_t kFirstUnitType = 0xA0;
inline constexpr uint8_t kMiddleUnitType = 0xB0;
inline constexpr uint8_t kLastUnitType = 0xC0;
inline constexpr uint8_t kEncryptionInfoType = 0xE0;
// Every sub-stream header inside unit content carries the middle-unit type.
inline constexpr uint8_t kSubStreamHeaderType = kMiddleUnitType;

inline constexpr uint8_t kStoredNibble = 0;
inline constexpr uint8_t kZlibNibble = 8;

inline constexpr uint32_t kUnitBlockHeaderBytes = 4;  // `UNIT_BLOCK_HEADER`
inline constexpr uint32_t kCheckHeaderBytes = 20;
inline constexpr uint32_t kTrailerBytes = 4;
inline constexpr uint32_t kMaxPackedSize = 0xFFFFFF;
inline constexpr uint32_t kPaddingBlockBaseBytes = 16;
// Format numbers above this one give metadata units and revert markers a check header.
inline constexpr uint16_t kLastFormatWithoutCheckHeader = 513;
inline constexpr uint32_t kCheckHeaderWord = 0x00001477;

// Packs a word; an out-of-range field is reported by a safe assertion and masked.
uint32_t MakeBlockHeaderWord(uint8_t type, uint8_t nibble, uint32_t packed_size);
inline uint8_t GetBlockType(uint32_t word) { return static_cast<uint8_t>(word & 0xF0); }
inline uint8_t GetBlockCompression(uint32_t word) { return static_cast<uint8_t>(word & 0x0F); }
inline uint32_t GetBlockPackedSize(uint32_t word) { return word >> 8; }

// H for a unit of `type` written under `format_number`.
uint32_t UnitHeaderBytes(uint16_t format_number, uint8_t type);
// PS for a payload of `payload_bytes` behind a header of `header_bytes`; 64-bit so a caller can
// see it pass the 24-bit limit.
uint64_t PaddedPackedSize(uint64_t payload_bytes, uint32_t header_bytes, uint32_t padding_unit);

// The 20-byte check header around `inner_word`.
void MakeCheckHeader(uint32_t inner_word, uint8_t (&out)[kCheckHeaderBytes]);
// True when the 20 bytes carry the check word and a matching CRC.
bool IsValidCheckHeader(const uint8_t* header);

// The padding block that moves `offset` to the next multiple of `padding_unit`; empty when the
// offset is already aligned.
std::vector<uint8_t> MakePaddingBlock(uint64_t offset, uint32_t padding_unit);

}  // namespace ArchiveApi
