#include "plugin/places/database_page_checksums.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace AppBackup {
namespace {

// The seal as the format gives it, through zlib itself: the archives written so far carry it, so
// any faster way of taking it must give the same bytes.
std::uint64_t ZlibSeal(const std::vector<char>& page, std::uint64_t number) {
  const auto* bytes = reinterpret_cast<const Bytef*>(page.data());
  const auto covered = static_cast<uInt>(page.size() - kPageChecksumBytes);
  const auto crc = static_cast<std::uint32_t>(
      crc32(static_cast<uLong>(number * 0x9E3779B1u) & 0xFFFFFFFFu, bytes, covered));
  const auto adler = static_cast<std::uint32_t>(adler32(adler32(0, nullptr, 0), bytes, covered));
  return static_cast<std::uint64_t>(crc) | (static_cast<std::uint64_t>(adler) << 32);
}

std::uint64_t StoredSeal(const std::vector<char>& page) {
  std::uint64_t value = 0;
  for (int i = 0; i < kPageChecksumBytes; ++i) {
    value |= static_cast<std::uint64_t>(
                 static_cast<unsigned char>(page[page.size() - kPageChecksumBytes + i]))
             << (8 * i);
  }
  return value;
}

TEST(DatabasePageChecksumsTest, SealsAsZlibsCrcAndAdlerGiveIt) {
  std::mt19937_64 random(20261225);
  for (const std::uint32_t page_size : {512u, 4096u, 65536u}) {
    for (const std::uint64_t number :
         {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{77777}, std::uint64_t{0x1'0000'0003}}) {
      std::vector<char> page(page_size);
      // Random bytes, and a page of 0xFF: Adler-32's sums wrap most there.
      for (const bool ones : {false, true}) {
        for (char& byte : page) byte = ones ? '\xFF' : static_cast<char>(random());
        SealPage(page.data(), page_size, number);
        EXPECT_EQ(StoredSeal(page), ZlibSeal(page, number)) << page_size << " " << number;
        EXPECT_TRUE(IsPageSealed(page.data(), page_size, number));
        EXPECT_FALSE(IsPageSealed(page.data(), page_size, number + 1));
        page[page_size / 2] ^= 1;
        EXPECT_FALSE(IsPageSealed(page.data(), page_size, number));
      }
    }
  }
}

}  // namespace
}  // namespace AppBackup
