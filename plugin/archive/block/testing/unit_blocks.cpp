/*
 * Assembles archive blocks byte by byte in strings. A unit's size word and content form the
 * payload, which is optionally compressed, then framed by a header, zero fill and a trailer that
 * carries the same nibble and packed size as the header.
 */
#include "plugin/archive/block/testing/unit_blocks.h"

#include <zlib.h>

#include <stdexcept>

#include "plugin/archive/block/block_format.h"
#include "plugin/foundation/system/little_endian.h"

namespace archive_testing {

// Works on its own copy of `bytes`; the four bytes at `offset` must already exist, as nothing is
// grown here.
std::string PutWord(std::string bytes, size_t offset, uint32_t word) {
  PutLittleEndian(bytes.data() + offset, word, 4);
  return bytes;
}

// The length in the header counts `data` only, without the four header bytes.
std::string SubStream(const std::string& data) {
  std::string out(4, '\0');
  out = PutWord(out, 0,
                ArchiveApi::MakeBlockHeaderWord(ArchiveApi::kSubStreamHeaderType, 0,
                                                static_cast<uint32_t>(data.size())));
  return out + data;
}

std::string MakeUnitBlock(const UnitBlock& unit) {
  std::string payload(4, '\0');
  // The size word goes in before compression, so zlib packs it together with the content.
  payload =
      PutWord(payload, 0, unit.size_word.value_or(static_cast<uint32_t>(unit.content.size())));
  payload += unit.content;
  if (unit.nibble == ArchiveApi::kZlibNibble) {
    uLongf packed_size = compressBound(payload.size());
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef*>(payload.data()), payload.size(), 6) != Z_OK) {
      throw std::runtime_error("compress2 failed");
    }
    // `compressBound` gave only an upper limit; the real length is needed before the padded size
    // is worked out.
    packed.resize(packed_size);
    payload = packed;
  }
  const uint32_t header_bytes =
      unit.check_header ? ArchiveApi::kCheckHeaderBytes : ArchiveApi::kUnitBlockHeaderBytes;
  const auto packed = static_cast<uint32_t>(
      ArchiveApi::PaddedPackedSize(payload.size(), header_bytes, unit.padding_unit));
  const uint32_t word = ArchiveApi::MakeBlockHeaderWord(unit.type, unit.nibble, packed);
  std::string block;
  if (unit.check_header) {
    uint8_t header[ArchiveApi::kCheckHeaderBytes];
    ArchiveApi::MakeCheckHeader(word, header);
    block.assign(reinterpret_cast<const char*>(header), sizeof header);
  } else {
    block = PutWord(std::string(4, '\0'), 0, word);
  }
  block += payload;
  // `packed` counts everything behind the header, including the four trailer bytes. With a payload
  // of 14 and a packed size of 20, two zero bytes are added.
  block.append(packed - 4 - payload.size(), '\0');
  return block +
         PutWord(std::string(4, '\0'), 0,
                 ArchiveApi::MakeBlockHeaderWord(ArchiveApi::kTrailerType, unit.nibble, packed));
}

}  // namespace archive_testing
