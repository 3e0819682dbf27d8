#include "plugin/file/cache/internal/block_slabs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using AppBackup::BlockBuffer;
using AppBackup::BlockSlabs;

constexpr uintptr_t kHugePageBytes = uintptr_t{2} << 20;

std::vector<BlockBuffer> TakeAll(BlockSlabs& slabs) {
  std::vector<BlockBuffer> taken;
  for (BlockBuffer buffer = slabs.Take(); buffer.data() != nullptr; buffer = slabs.Take()) {
    taken.push_back(std::move(buffer));
  }
  return taken;
}

// Slots are whole chunks of about 2 MiB up to the limit; each is writable over its whole length
// without touching another. A chunk of whole pages of 2 MiB or more starts on a 2 MiB boundary.
TEST(BlockSlabs, HandsOutWholeChunksUpToTheLimit) {
  const struct {
    uint32_t block_length;
    uint32_t slot_limit;
    size_t slots;
    bool huge_aligned;
  } kCases[] = {
      {4, 6, 6, false},         // one small chunk from the heap
      {262144, 36, 40, true},   // 8 a chunk: rounded up to 5 chunks
      {300000, 10, 12, false},  // 6 a chunk (1.8 MB), not page-sized
      {3 << 20, 2, 2, true},    // longer than a chunk: one slot each
      {1 << 20, 1, 1, false},   // the limit caps a chunk below 2 MiB
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.block_length) + " x " + std::to_string(c.slot_limit));
    auto slabs = std::make_shared<BlockSlabs>(c.block_length, c.slot_limit);
    std::vector<BlockBuffer> taken = TakeAll(*slabs);
    ASSERT_EQ(taken.size(), c.slots);
    std::set<const uint8_t*> starts;
    for (size_t i = 0; i < taken.size(); ++i) {
      EXPECT_EQ(taken[i].capacity(), c.block_length);
      std::memset(taken[i].data(), static_cast<int>(i), c.block_length);
      starts.insert(taken[i].data());
    }
    EXPECT_EQ(starts.size(), taken.size());
    for (size_t i = 0; i < taken.size(); ++i) {
      EXPECT_EQ(taken[i].data()[0], static_cast<uint8_t>(i));
      EXPECT_EQ(taken[i].data()[c.block_length - 1], static_cast<uint8_t>(i));
    }
    const auto address = reinterpret_cast<uintptr_t>(taken[0].data());
    EXPECT_EQ(address % kHugePageBytes == 0, c.huge_aligned);
  }
}

uint32_t g_processor = 0;
uint32_t FakeProcessor() { return g_processor; }

TEST(BlockSlabs, GivesBackLastInFirstOut) {
  g_processor = 0;
  auto slabs = std::make_shared<BlockSlabs>(16, 3, 1, FakeProcessor);
  std::vector<BlockBuffer> taken = TakeAll(*slabs);
  ASSERT_EQ(taken.size(), 3u);
  const uint8_t* const second = taken[1].data();
  const uint8_t* const third = taken[2].data();
  taken[1] = BlockBuffer();
  taken[2] = BlockBuffer();
  EXPECT_EQ(slabs->Take().data(), third);  // dropped at once: back again
  BlockBuffer again = slabs->Take();
  EXPECT_EQ(again.data(), third);
  EXPECT_EQ(slabs->Take().data(), second);
}

// A slot goes back to the processor that took it; a processor takes its own first, then a new
// chunk's, then another processor's.
TEST(BlockSlabs, SlotsGoBackToTheProcessorThatTookThem) {
  auto slabs = std::make_shared<BlockSlabs>(1 << 20, 4, 2, FakeProcessor);  // 2 chunks of 2
  g_processor = 0;
  BlockBuffer a = slabs->Take();
  g_processor = 1;
  BlockBuffer c = slabs->Take();  // not processor 0's spare: a chunk of its own
  const uint8_t* const a_data = a.data();
  const uint8_t* const c_data = c.data();
  ASSERT_NE(a_data, nullptr);
  ASSERT_NE(c_data, nullptr);
  c = BlockBuffer();
  g_processor = 0;
  a = BlockBuffer();  // dropped on processor 0, as taken there
  g_processor = 1;
  BlockBuffer again = slabs->Take();
  EXPECT_EQ(again.data(), c_data);
  BlockBuffer d = slabs->Take();
  BlockBuffer stolen = slabs->Take();  // its own all out, no chunk left: processor 0's last dropped
  EXPECT_EQ(stolen.data(), a_data);
  stolen = BlockBuffer();
  g_processor = 0;
  BlockBuffer b = slabs->Take();
  ASSERT_NE(b.data(), nullptr);
  EXPECT_NE(b.data(), a_data);  // `a` went to processor 1 with its last taker
  g_processor = 1;
  BlockBuffer back = slabs->Take();
  EXPECT_EQ(back.data(), a_data);
  g_processor = 0;
  EXPECT_EQ(slabs->Take().data(), nullptr);  // every slot out
}

// Buffers keep their slabs alive: dropping the last one after the owner frees the memory once.
TEST(BlockSlabs, BuffersOutliveTheirOwner) {
  auto slabs = std::make_shared<BlockSlabs>(1 << 18, 8);
  BlockBuffer buffer = slabs->Take();
  std::weak_ptr<BlockSlabs> watch = slabs;
  slabs.reset();
  EXPECT_FALSE(watch.expired());
  std::memset(buffer.data(), 7, buffer.capacity());
  BlockBuffer moved = std::move(buffer);
  EXPECT_EQ(buffer.data(), nullptr);
  moved = BlockBuffer();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
