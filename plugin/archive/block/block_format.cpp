/*
 * Builds and checks the byte framing of archive blocks. `MakeBlockHeaderWord` packs the word that
 * `MakePaddingBlock` puts at both ends of its block, and the size functions tell a writer how long
 * a header and a padded payload will be. No state is kept between calls.
 */
#include "plugin/archive/block/block_format.h"

#include <zlib.h>

#include <cstring>

#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint8_t kEmptyZlibStream[8] = {0x78, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};

uint32_t Crc32(const uint8_t* bytes, uint32_t size) {
  return static_cast<uint32_t>(crc32(0, bytes, size));
}

}  // namespace

uint32_t MakeBlockHeaderWord(uint8_t type, uint8_t nibble, uint32_t packed_size) {
  // The texts are those operators already know from the logs.
  if ((packed_size & ~kMaxPackedSize) != 0) {
    SafeAssertFailed("(packedSize & ~(BLOCK_SIZE_MASK >> BLOCK_SIZE_SHIFT)) == 0", __FILE__,
                     __LINE__);
  }
  if ((type & 0x0F) != 0) {
    SafeAssertFailed("(type & ~(BLOCK_TYPE_MASK >> BLOCK_TYPE_SHIFT)) == 0", __FILE__, __LINE__);
  }
  if ((nibble & 0xF0) != 0) {
    SafeAssertFailed("(compressionType & ~(BLOCK_COMPRESSION_TYPE_MASK >> BLOCK_TYPE_SHIFT)) == 0",
                     __FILE__, __LINE__);
  }
  // Masking keeps an oversized field from spilling into its neighbours. Type 0x70, nibble 8 and
  // size 0x1000 give 0x00100078.
  return (packed_size & kMaxPackedSize) << 8 | (type & 0xF0u) | (nibble & 0x0Fu);
}

uint32_t UnitHeaderBytes(uint16_t format_number, uint8_t type) {
  const bool checked = format_number > kLastFormatWithoutCheckHeader &&
                       (type == kRevertMarkerType || type == kMetadataUnitType);
  return checked ? kCheckHeaderBytes : kUnitBlockHeaderBytes;
}

uint64_t PaddedPackedSize(uint64_t payload_bytes, uint32_t header_bytes, uint32_t padding_unit) {
  const uint64_t unit = padding_unit == 0 ? 1 : padding_unit;
  const uint64_t block = payload_bytes + header_bytes + kTrailerBytes;
  // Rounds the whole block up, then takes off the header, which the packed size does not count.
  // With a unit of 4096, 100 payload bytes and a 20-byte header make 124, rounded to 4096, leaving
  // 4076.
  return (block + unit - 1) / unit * unit - header_bytes;
}

void MakeCheckHeader(uint32_t inner_word, uint8_t (&out)[kCheckHeaderBytes]) {
  std::memset(out, 0, sizeof out);
  PutLittleEndian(out, kCheckHeaderWord, 4);
  PutLittleEndian(out + 16, inner_word, 4);
  // Has to come last: the sum covers the inner word, and its own field while that is still zero.
  PutLittleEndian(out + 4, Crc32(out, kCheckHeaderBytes), 4);
}

bool IsValidCheckHeader(const uint8_t* header) {
  if (GetLittleEndian<uint32_t>(header) != kCheckHeaderWord) return false;
  uint8_t copy[kCheckHeaderBytes];
  std::memcpy(copy, header, sizeof copy);
  // Repeats the zero field the sum was made with, on a copy so the caller's bytes stay as they
  // are.
  std::memset(copy + 4, 0, 4);
  return Crc32(copy, kCheckHeaderBytes) == GetLittleEndian<uint32_t>(header + 4);
}

std::vector<uint8_t> MakePaddingBlock(uint64_t offset, uint32_t padding_unit) {
  const uint64_t unit = padding_unit == 0 ? 1 : padding_unit;
  if (offset % unit == 0) return {};
  const uint64_t start = offset + kPaddingBlockBaseBytes;
  // Offset 4081 with a unit of 4096 has 15 bytes left, too few for the 16 fixed ones, so the block
  // runs to 8192: 8192 - 4097 = 4095 zeros.
  const uint32_t zeros = static_cast<uint32_t>((start + unit - 1) / unit * unit - start);
  std::vector<uint8_t> block(kPaddingBlockBaseBytes + zeros, 0);
  const uint32_t word = MakeBlockHeaderWord(kPaddingBlockType, kZlibNibble, zeros + 12);
  PutLittleEndian(block.data(), word, 4);
  std::memcpy(block.data() + 4, kEmptyZlibStream, sizeof kEmptyZlibStream);
  PutLittleEndian(block.data() + 12 + zeros,
                  MakeBlockHeaderWord(kTrailerType, kZlibNibble, zeros + 12), 4);
  return block;
}

}  // namespace ArchiveApi
