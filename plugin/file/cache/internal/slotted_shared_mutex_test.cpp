#include "plugin/file/cache/internal/slotted_shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using AppBackup::SlottedSharedMutex;

// Writers change a pair of values one after the other and count their turns; readers check the
// pair. More threads than the lock has slots, so some readers share one. A reader that sees the
// pair half changed, or a lost count, shows a writer that did not wait for the readers or for
// another writer. Built with TSan, it also checks the ordering.
TEST(SlottedSharedMutex, WritersExcludeEveryoneAndReadersSeeWholeChanges) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 20;
  constexpr int kRounds = 3000;
  SlottedSharedMutex lock;
  uint64_t first = 0;
  uint64_t second = 0;
  uint64_t turns = 0;
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        std::lock_guard guard(lock);
        const uint64_t value = first + 1;
        first = value;
        std::atomic_signal_fence(std::memory_order_seq_cst);
        for (int spin = 0; spin < 50; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
        second = value;
        ++turns;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        std::shared_lock guard(lock);
        if (first != second) torn.fetch_add(1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(turns, uint64_t{kWriters} * kRounds);
  EXPECT_EQ(first, turns);
  EXPECT_EQ(second, turns);
}

// Two readers hold the lock at the same time; a writer waits until both have let go.
TEST(SlottedSharedMutex, ReadersHoldItTogetherAndAWriterWaitsForThem) {
  SlottedSharedMutex lock;
  std::atomic<bool> second_reading{false};
  std::atomic<bool> written{false};
  bool saw_second = false;
  bool written_while_reading = false;
  std::thread second([&] {
    std::shared_lock guard(lock);
    second_reading = true;
  });
  std::thread writer;
  {
    std::shared_lock guard(lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!second_reading && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    saw_second = second_reading;
    writer = std::thread([&] {
      std::lock_guard exclusive(lock);
      written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    written_while_reading = written;
  }
  second.join();
  writer.join();
  EXPECT_TRUE(saw_second);
  EXPECT_FALSE(written_while_reading);
  EXPECT_TRUE(written);
}

}  // namespace
