#include "plugin/places/internal/zlib_crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace AppBackup::Detail {
namespace {

// Against zlib itself, at the lengths where the folding changes step (below one fill of the
// vectors, one 256-byte round, the 64-byte steps, the bytes left after them), from unaligned
// starts and from running values, and chained: a save's pages must seal as every earlier one did.
TEST(ZlibCrc32Test, GivesZlibsValueAtEveryStepOfTheFolding) {
  std::mt19937_64 random(20261225);
  std::vector<unsigned char> bytes(70'000);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
  for (const std::size_t size :
       {0, 1, 255, 256, 257, 319, 320, 383, 504, 511, 512, 575, 4088, 8184, 65528, 69'990}) {
    for (const std::size_t offset : {0, 1, 9}) {
      for (const std::uint32_t start : {0u, 1u, 0x9E3779B1u, 0xFFFFFFFFu}) {
        const unsigned char* data = bytes.data() + offset;
        const auto expected = static_cast<std::uint32_t>(crc32(start, data, size));
        EXPECT_EQ(ZlibCrc32(start, data, size), expected)
            << size << " bytes at " << offset << " from " << start;
        const std::size_t half = size / 2;
        EXPECT_EQ(ZlibCrc32(ZlibCrc32(start, data, half), data + half, size - half), expected)
            << size << " bytes in two at " << offset << " from " << start;
      }
    }
  }
}

}  // namespace
}  // namespace AppBackup::Detail
