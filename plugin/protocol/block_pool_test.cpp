#include "plugin/protocol/block_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace AppBackup {
namespace {

TEST(BlockPool, ReleasedBlockIsHandedOutAgain) {
  BlockPool pool(48);
  void* released = pool.Allocate(48);
  pool.Release(released, 48);
  // The fresh blocks of the current slab may come first; the released one follows before long.
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) seen = pool.Allocate(16) == released;
  EXPECT_TRUE(seen);
}

TEST(BlockPool, BlocksOfOneSlabDoNotOverlap) {
  constexpr std::size_t kBytes = 40;  // rounded up to the heap's alignment
  BlockPool pool(kBytes);
  std::set<std::uintptr_t> starts;
  for (int i = 0; i < 200; ++i) {  // more than one slab
    auto* block = static_cast<std::uint8_t*>(pool.Allocate(kBytes));
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(block) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u);
    std::fill(block, block + kBytes, static_cast<std::uint8_t>(i));
    starts.insert(reinterpret_cast<std::uintptr_t>(block));
  }
  ASSERT_EQ(starts.size(), 200u);
  for (auto it = std::next(starts.begin()); it != starts.end(); ++it) {
    EXPECT_GE(*it - *std::prev(it), kBytes);
  }
}

// Made on one thread and dropped on another, as the write road does with its tasks.
TEST(BlockPool, SharedObjectsMadeAndFreedOnTwoThreads) {
  BlockPool pool(64);
  constexpr int kObjects = 20000;
  std::vector<std::shared_ptr<std::uint64_t>> made;
  made.reserve(kObjects);
  for (int i = 0; i < kObjects; ++i) {
    made.push_back(std::allocate_shared<std::uint64_t>(PoolAllocator<std::uint64_t>(pool), i));
  }
  std::thread freer([&made] { made.clear(); });
  std::vector<std::shared_ptr<std::uint64_t>> more;
  for (int i = 0; i < kObjects; ++i) {
    more.push_back(std::allocate_shared<std::uint64_t>(PoolAllocator<std::uint64_t>(pool), i));
  }
  freer.join();
  for (int i = 0; i < kObjects; ++i) ASSERT_EQ(*more[i], static_cast<std::uint64_t>(i));
}

// Blocks given back by several threads at once while they take others: none is held by two
// threads at once.
TEST(BlockPool, ManyThreadsTakeAndGiveBackWithoutSharingABlock) {
  constexpr std::size_t kBytes = 64;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  BlockPool pool(kBytes);
  std::atomic<int> clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto mark = static_cast<std::uint8_t>(t + 1);
      std::vector<std::uint8_t*> held;
      for (int round = 0; round < kRounds; ++round) {
        auto* block = static_cast<std::uint8_t*>(pool.Allocate(kBytes));
        std::fill(block, block + kBytes, mark);
        held.push_back(block);
        if (held.size() < 8) continue;
        // Given back in another order than taken, and checked first: a block another thread was
        // handed meanwhile carries its mark.
        for (std::uint8_t* kept : held) {
          if (std::count(kept, kept + kBytes, mark) != static_cast<std::ptrdiff_t>(kBytes)) {
            ++clashes;
          }
        }
        for (std::uint8_t* kept : held) pool.Release(kept, kBytes);
        held.clear();
      }
      for (std::uint8_t* kept : held) pool.Release(kept, kBytes);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(clashes.load(), 0);
}

}  // namespace
}  // namespace AppBackup
