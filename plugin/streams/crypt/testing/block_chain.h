// Test helpers that lay out chains of encrypted blocks by hand: filler bytes in place of the
// cipher text, real trailers (version 1 through `EncodeTrailer`, version 0 built here). Enough for
// everything that reads trailers only; header-only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/streams/crypt/encrypted_block.h"

namespace crypt_testing {

using Bytes = std::vector<uint8_t>;

inline void PutLittleEndian(Bytes& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A version-0 trailer with the key information outside the block.
inline Bytes Version0Trailer(uint32_t padding_length, uint32_t header_length,
                             uint64_t data_length) {
  Bytes trailer;
  PutLittleEndian(trailer, padding_length, 4);
  PutLittleEndian(trailer, header_length, 4);
  PutLittleEndian(trailer, data_length, 8);
  PutLittleEndian(trailer, Backup::Streams::Crypto::kKeyInfoOutside, 4);
  PutLittleEndian(trailer, Backup::Streams::Crypto::kTrailerMagicVersion0, 4);
  return trailer;
}

// Appends a block of `data_length` bytes at the end of `container`, laid out as the encryptor
// would: header to the next 16-byte boundary plus 16, data padded to 16, trailer.
inline void AppendBlock(Bytes& container, uint64_t data_length, uint64_t data_offset,
                        int version = 1, const Bytes& information = {}) {
  const auto header = static_cast<uint32_t>(16 + (16 - container.size() % 16) % 16);
  const auto padding = static_cast<uint32_t>((16 - data_length % 16) % 16);
  container.insert(container.end(), header + data_length + padding, 0xA5);
  const Bytes trailer = version == 0 ? Version0Trailer(padding, header, data_length)
                                     : Backup::Streams::Crypto::EncodeTrailer(
                                           padding, header, data_length, data_offset, information);
  container.insert(container.end(), trailer.begin(), trailer.end());
}

// Blocks of the given data lengths one after another, with running data offsets.
inline Bytes Chain(const std::vector<uint64_t>& lengths, int version = 1) {
  Bytes container;
  uint64_t offset = 0;
  for (const uint64_t length : lengths) {
    AppendBlock(container, length, offset, version);
    offset += length;
  }
  return container;
}

inline std::string AsString(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace crypt_testing
