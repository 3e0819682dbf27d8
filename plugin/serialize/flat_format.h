// The flat record format shared by `FlatSerializer` and `FlatDeserializer`: a run of tagged,
// typed fields after an optional header, all numbers little-endian.
//
// Header (left out by headerless records):
//   | offset | size | field                                                     |
//   | 0      | 4    | magic 0xA8FE76A5 (bytes A5 76 FE A8)                      |
//   | 4      | 1    | format version 1, 2 or 3                                  |
//   | 5      | 1    | content version (versions 2 and 3; version 1 implies 1)  |
// Field, format versions 1 and 2: tag (32-bit), type code (16-bit), payload. Format version 3:
// tag (byte), type byte (bit 7 set, bits 5-6 the size class, bits 0-4 the code), payload.
// Untagged records (always headerless) leave out the tag. Composites: a field whose value is a
// record is a tag marker (tag 0, the field number as value) followed by the record's own fields;
// containers and maps are a count (field 1) and each element as field 2.
#pragma once

#include <cstdint>

namespace Serialize {
// The content version of records written in format version 1.
inline constexpr std::uint8_t UndefinedContentVersion = 1;
}  // namespace Serialize

inline constexpr std::uint32_t kFlatMagic = 0xA8FE76A5;
inline constexpr std::uint8_t kLatestFlatFormatVersion = 3;

// Writer options.
inline constexpr std::uint32_t kFlatUntagged = 1;     // no header, no tags, no markers
inline constexpr std::uint32_t kFlatUtf8Strings = 2;  // UTF-16 text is written as UTF-8 (code 10)
// Reader modes.
inline constexpr std::uint32_t kFlatReadUntagged = 1;    // headerless and untagged, probing
inline constexpr std::uint32_t kFlatConvertStrings = 2;  // a text in the other encoding converts

// Type codes.
enum FlatTypeCode : std::uint8_t {
  kFlatByte = 1,         // 1 byte
  kFlatUInt32 = 2,       // 4 bytes
  kFlatVarUInt = 3,      // 8 bytes; in version 3 1, 2, 4 or 8 by size class
  kFlatUInt64 = 4,       // 8 bytes
  kFlatUtf16Text = 5,    // length in bytes, UTF-16LE units
  kFlatBlock = 7,        // length, bytes
  kFlatOldBlock = 8,     // read as 7, never written
  kFlatFlag = 9,         // 1 byte, 0 or 1
  kFlatByteString = 10,  // length, bytes (UTF-8 text)
};
inline constexpr std::uint8_t kFlatMaxTypeCode = 31;

// Size classes of version 3 type bytes.
inline constexpr std::uint8_t kFlatClassWide = 0x00;  // 8-byte value, 32-bit length
inline constexpr std::uint8_t kFlatClass8 = 0x20;     // 1-byte value or length
inline constexpr std::uint8_t kFlatClass16 = 0x40;    // 2-byte value or length
inline constexpr std::uint8_t kFlatClass32 = 0x60;    // 4-byte value; no length has it
inline constexpr std::uint8_t kFlatOneByteType = 0x80;

// Error codes of the format.
inline constexpr std::uint32_t kFlatSignatureError = 0x15d0835;
inline constexpr std::uint32_t kFlatVersionError = 0x15d0836;
inline constexpr std::uint32_t kFlatTagError = 0x15d0837;
inline constexpr std::uint32_t kFlatTypeError = 0x15d0838;
inline constexpr std::uint32_t kFlatResultLostError = 0x15d0839;
inline constexpr std::uint32_t kFlatStringSizeError = 0x15d083a;
inline constexpr std::uint32_t kFlatUnsupportedTypeError = 0x15d083b;
