// zlib's CRC-32 (`crc32` of zlib: the same values, chained the same way), folded 64 bytes a step
// by the vector carry-less multiplication of processors that have it (AVX-512 with VPCLMULQDQ),
// several times libdeflate's 16-byte folding; libdeflate's on any other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace AppBackup::Detail {

// The CRC-32 of `size` bytes at `data` continued from `crc` (0 to begin), as zlib gives it.
std::uint32_t ZlibCrc32(std::uint32_t crc, const void* data, std::size_t size);

}  // namespace AppBackup::Detail
