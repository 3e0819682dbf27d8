/*
 * Checks the recursive lock in zero-filled storage, under nesting across two threads, and under
 * heavy contention followed by destruction. The tests read the lock's own fields, which is sound
 * only while no other thread is using it or while the reader owns it.
 */
#include "plugin/foundation/threads/recursive_lock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <thread>
#include <vector>

namespace {

RecursiveLock static_lock;  // zero-initialised before any code runs

TEST(RecursiveLock, ZeroFilledLockWorksWithoutConstruction) {
  // Raw bytes stand in for a static object whose constructor has not run, so they need the lock's
  // alignment.
  alignas(RecursiveLock) unsigned char storage[sizeof(RecursiveLock)];
  std::memset(storage, 0, sizeof(storage));
  auto& lock = *std::launder(reinterpret_cast<RecursiveLock*>(storage));
  AcquireRecursiveLock(lock);
  AcquireRecursiveLock(lock);
  AcquireRecursiveLock(lock);
  EXPECT_EQ(lock.recursion, 3);
  EXPECT_EQ(lock.owner.load(), Common::GetCurrentThreadId());
  ReleaseRecursiveLock(lock);
  ReleaseRecursiveLock(lock);
  // Two of three releases leave a depth of 1, so ownership has not changed.
  EXPECT_EQ(lock.owner.load(), Common::GetCurrentThreadId());
  ReleaseRecursiveLock(lock);
  EXPECT_EQ(lock.owner.load(), 0u);
  EXPECT_EQ(lock.count.load(), 0);
  EXPECT_EQ(lock.semaphore.load(), nullptr);  // never contended: no system object
}

TEST(RecursiveLock, NestedHoldsExcludeOtherThreadsUntilFullyReleased) {
  AcquireRecursiveLock(static_lock);
  AcquireRecursiveLock(static_lock);
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    AcquireRecursiveLock(static_lock);
    acquired = true;
    ReleaseRecursiveLock(static_lock);
  });
  // Gives the other thread time to reach the lock. With it waiting, count is 3: two holds and one
  // waiter.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  ReleaseRecursiveLock(static_lock);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(acquired);  // one hold left
  // The last release lowers count from 2 to 1, and the remaining 1 makes it post the semaphore for
  // the waiter.
  ReleaseRecursiveLock(static_lock);
  other.join();
  EXPECT_TRUE(acquired);
  EXPECT_EQ(static_lock.count.load(), 0);
}

TEST(RecursiveLock, ContendedCounterStaysExactAndDestructionTrims) {
  auto lock = std::make_unique<RecursiveLock>();
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        AcquireRecursiveLock(*lock);
        // The nested hold means the inner release must not let another thread in.
        AcquireRecursiveLock(*lock);
        ++counter;
        ReleaseRecursiveLock(*lock);
        ReleaseRecursiveLock(*lock);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 4 threads times 20000 increments; the plain long would lose some if two owners overlapped.
  EXPECT_EQ(counter, 80000);
  EXPECT_EQ(lock->count.load(), 0);
  lock.reset();  // frees a semaphore made for the contention; LeakSanitizer checks
}

}  // namespace
