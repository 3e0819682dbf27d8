/*
 * Checks that the lock excludes other threads and takes a single byte.
 */
#include "plugin/foundation/threads/spin_lock.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(SpinLock, ExcludesOtherThreadsUnderContention) {
  AppBackup::SpinLock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  // At least four threads, so they compete even on a machine with few processors.
  const unsigned n = std::max(4u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < n; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::lock_guard guard(lock);
        // A plain long: an overlap could lose increments and leave the total short.
        ++counter;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 20000L * n);
}

TEST(SpinLock, IsOneByte) { EXPECT_EQ(sizeof(AppBackup::SpinLock), 1u); }

}  // namespace
