// Hand-made unit blocks for tests of the reading side: every byte of the block is chosen here, so a
// test can write exactly the unit, the damage or the chain it needs without the stream writer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace archive_testing {

struct UnitBlock {
  uint8_t type;
  std::string content = {};  // the bytes after the unpacked-size word
  uint8_t nibble = 0;        // 0 stored, 8 zlib
  bool check_header = false;
  uint32_t padding_unit = 0;
  std::optional<uint32_t> size_word = std::nullopt;  // in place of the content's length
};

// The whole block: header (or check header), payload, zero fill, trailer.
std::string MakeUnitBlock(const UnitBlock& unit);

// A sub-stream header word (type 0xB0, stored, `length`) followed by `data`.
std::string SubStream(const std::string& data);

// `bytes` with the little-endian u32 at `offset` replaced.
std::string PutWord(std::string bytes, size_t offset, uint32_t word);

}  // namespace archive_testing
