/*
 * Exercises the reader-writer lock from real threads: upgrading, nesting, exclusion, wake-up and
 * the reuse of reader records. The fixture gives each test a newly initialised lock and destroys
 * it afterwards, so a test joins its threads and drops its holds before it ends. Tests look
 * straight into the lock's fields, and use its count of blocked threads to know when another
 * thread is really waiting.
 */
#include "plugin/foundation/threads/rw_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

class RwMutexTest : public ::testing::Test {
 protected:
  RwMutexTest() { InitRwMutex(lock_); }
  ~RwMutexTest() override { DestroyRwMutex(lock_); }

  // wait_count is guarded by the lock's inner mutex, so it is read under that mutex while other
  // threads may be blocking.
  std::int32_t WaitCount() {
    std::lock_guard guard(*lock_.mutex);
    return lock_.wait_count;
  }
  // Polls until at least n threads are blocked, which replaces guessing with a fixed sleep.
  void AwaitBlocked(std::int32_t n) {
    while (WaitCount() < n) std::this_thread::sleep_for(milliseconds(1));
  }

  RwMutex lock_;
};

TEST_F(RwMutexTest, SoleReaderUpgradesToWriter) {
  LockRwMutexShared(lock_);
  LockRwMutexExclusive(lock_);
  EXPECT_EQ(lock_.writer_id, Common::GetCurrentThreadId());
  UnlockRwMutexExclusive(lock_);
  // The upgrade leaves the read hold in place, so it is released separately after the write hold.
  UnlockRwMutexShared(lock_);
  EXPECT_EQ(lock_.reader_count, 0);
  EXPECT_EQ(lock_.writer_id, 0u);
}

TEST_F(RwMutexTest, SecondReaderBlocksTheUpgradeUntilItReleases) {
  std::atomic<bool> reader_holds{false};
  std::atomic<bool> release{false};
  std::thread reader([&] {
    LockRwMutexShared(lock_);
    reader_holds = true;
    while (!release) std::this_thread::sleep_for(milliseconds(1));
    UnlockRwMutexShared(lock_);
  });
  while (!reader_holds) std::this_thread::sleep_for(milliseconds(1));
  // Taken only once the other thread holds the lock, so there are two read holds when the upgrade
  // is tried.
  LockRwMutexShared(lock_);
  std::atomic<bool> upgraded{false};
  std::thread releaser([&] {
    AwaitBlocked(1);
    // Checked before release is set: until then the other reader is still in, so the upgrade
    // cannot have succeeded.
    EXPECT_FALSE(upgraded);
    release = true;
  });
  LockRwMutexExclusive(lock_);  // blocks until the other reader leaves
  upgraded = true;
  releaser.join();
  reader.join();
  UnlockRwMutexExclusive(lock_);
  UnlockRwMutexShared(lock_);
}

TEST_F(RwMutexTest, WriterNestsWriteAndReadHoldsAndLastReleaseWakesAll) {
  LockRwMutexExclusive(lock_);
  LockRwMutexExclusive(lock_);
  LockRwMutexShared(lock_);
  std::atomic<int> readers_in{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      LockRwMutexShared(lock_);
      ++readers_in;
      UnlockRwMutexShared(lock_);
    });
  }
  // All three readers must be blocked before the holds are dropped, or a late one could miss the
  // state being tested.
  AwaitBlocked(3);
  UnlockRwMutexShared(lock_);
  UnlockRwMutexExclusive(lock_);
  // Gives a wrongly woken reader time to get in and be counted.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(readers_in, 0);  // one write hold left
  UnlockRwMutexExclusive(lock_);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(readers_in, 3);
  EXPECT_EQ(lock_.reader_count, 0);
}

TEST_F(RwMutexTest, ReadersShareAndWritersExclude) {
  long value = 0;
  std::atomic<int> concurrent_readers{0};
  std::atomic<int> max_readers{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // For each t this picks every fourth i, 500 of 2000, so four threads make 4 * 500 = 2000
        // increments.
        if ((i + t) % 4 == 0) {
          LockRwMutexExclusive(lock_);
          ++value;
          UnlockRwMutexExclusive(lock_);
        } else {
          LockRwMutexShared(lock_);
          const int now = ++concurrent_readers;
          int seen = max_readers;
          while (now > seen && !max_readers.compare_exchange_weak(seen, now)) {
          }
          // The volatile target keeps the compiler from dropping the read of value under the
          // shared hold.
          [[maybe_unused]] volatile long read = value;
          --concurrent_readers;
          UnlockRwMutexShared(lock_);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(value, 2000);
  EXPECT_EQ(lock_.reader_count, 0);
  EXPECT_EQ(lock_.writer_id, 0u);
}

TEST_F(RwMutexTest, ReaderRecordsAreRecycled) {
  LockRwMutexShared(lock_);
  UnlockRwMutexShared(lock_);
  // The first release has moved the record from readers to spare; the next lock must take that
  // same record back.
  RwReaderRecord* spare = lock_.spare;
  ASSERT_NE(spare, nullptr);
  LockRwMutexShared(lock_);
  EXPECT_EQ(lock_.readers, spare);
  UnlockRwMutexShared(lock_);
}

}  // namespace
