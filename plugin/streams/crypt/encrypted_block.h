// One encrypted block of a crypt stream's container, and the reader of its trailer. A block is
//
//   | header: filler to 16, initial block | AES-CBC of the data and its zero padding | trailer |
//
// Trailer version 1, little-endian, in file order (version 0, still read, has no data offset and
// no version and ends in 0xF742EBC5):
//
//   | information (info length bytes) | info length u32 |   only with key information placement 2
//   | padding length u32 | header length u32 | data length u64 | data offset u64 |
//   | placement u32 | version u32 | magic u32 0xF742EBC6 |
//
// Placement 1 keeps the key information outside the block (the archive holds it), 2 inside it.
// So a trailer is 36 bytes without information and 40 + info length with it.
#pragma once

#include <cstdint>
#include <vector>

#include "plugin/file/model/file_object.h"

namespace Backup::Streams::Crypto {

inline constexpr uint32_t kTrailerMagic = 0xF742EBC6;
inline constexpr uint32_t kTrailerMagicVersion0 = 0xF742EBC5;
inline constexpr uint32_t kKeyInfoOutside = 1;
inline constexpr uint32_t kKeyInfoInBlock = 2;

// The parsed trailer of one block.
struct DecryptionData {
  DecryptionData() = default;
  // Reads the trailer of the block that ends at `size` in `file`. With `key_info_outside` the
  // stream's key information is held outside the blocks (placement 1). Throws 0x2070009 for an
  // unknown magic, a placement that does not fit `key_info_outside`, or lengths that do not fit
  // below `size`; 0x207000F for a newer version; 0x2070002 with the file's error as cause (0x40002
  // for a trailer cut short). The file's slot is empty afterwards.
  DecryptionData(ri_file& file, uint64_t size, bool key_info_outside);

  uint32_t info_length = 0;     // 0 when not read
  uint32_t trailer_length = 0;  // from the first trailer byte (information included) to the end
  uint32_t header_length = 0;
  uint32_t padding_length = 0;
  uint64_t size = 0;         // end of the block in the container
  uint64_t data_offset = 0;  // in the logical stream; 0 for a version-0 trailer
  uint64_t data_length = 0;
  uint64_t start = 0;  // where the block begins in the container
  int32_t trailer_version = 0;
  std::vector<uint8_t> information;
};

// The version-1 trailer of a block; `information` is written (placement 2) unless empty.
std::vector<uint8_t> EncodeTrailer(uint32_t padding_length, uint32_t header_length,
                                   uint64_t data_length, uint64_t data_offset,
                                   const std::vector<uint8_t>& information);

}  // namespace Backup::Streams::Crypto
