// Damaged trailers: random bytes of good blocks changed, and good blocks cut, are refused with an
// error or read as a block inside the container (the fuzzer's check, in a bounded run).
#include <gtest/gtest.h>

#include <random>

#include "plugin/streams/crypt/encrypted_block.h"
#include "plugin/streams/crypt/testing/trailer_checks.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The three lengths must repeat those encoded in `trailer`, or the undamaged block would not add
// up.
Bytes TrailerBlock(uint32_t header, uint64_t data, uint32_t padding, const Bytes& trailer) {
  Bytes block(header + data + padding, 0xAB);
  block.insert(block.end(), trailer.begin(), trailer.end());
  return block;
}

// The trailer holds padding 3, header 16 and data length 13 in 4, 4 and 8 bytes, then two 4-byte
// values, low bytes first. The block is 16 + 13 + 3 + 24 = 56 bytes.
Bytes VersionZeroBlock() {
  Bytes trailer;
  for (const auto& [value, bytes] :
       {std::pair<uint64_t, int>{3, 4}, {16, 4}, {13, 8}, {1, 4}, {0xF742EBC5, 4}}) {
    for (int i = 0; i < bytes; ++i) trailer.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  return TrailerBlock(16, 13, 3, trailer);
}

TEST(TrailerCorruption, IsRefusedOrReadInsideTheContainer) {
  using Backup::Streams::Crypto::EncodeTrailer;
  const Bytes bases[] = {
      TrailerBlock(16, 5, 11, EncodeTrailer(11, 16, 5, 40, {})),
      TrailerBlock(28, 100, 12, EncodeTrailer(12, 28, 100, 0, Bytes(80, 9))),
      TrailerBlock(16, 0, 0, EncodeTrailer(0, 16, 0, 0, Bytes(4, 1))),
      VersionZeroBlock(),
  };
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(20261216);
  for (const Bytes& base : bases) {
    for (const bool outside : {true, false}) {
      ASSERT_EQ(crypt_testing::CheckAnyTrailer(base, outside), nullptr);
      for (int round = 0; round < 2000; ++round) {
        Bytes damaged = base;
        // Damage stays near the end, where the trailer lies; a block shorter than 140 bytes is in
        // reach as a whole.
        const size_t tail = std::min<size_t>(damaged.size(), 140);
        for (int changes = 1 + static_cast<int>(random() % 3); changes > 0; --changes) {
          damaged[damaged.size() - 1 - random() % tail] = static_cast<uint8_t>(random());
        }
        // About one round in four also loses up to `tail` - 1 bytes, so at least one byte remains.
        if (random() % 4 == 0) damaged.resize(damaged.size() - random() % tail);
        const char* problem = crypt_testing::CheckAnyTrailer(damaged, outside);
        ASSERT_EQ(problem, nullptr) << problem << " (round " << round << ")";
      }
    }
  }
}

}  // namespace
