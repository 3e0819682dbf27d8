/*
 * Checks that counts carry over between threads and that a refused creation raises a complete
 * error.
 */
#include "plugin/foundation/threads/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "plugin/foundation/errors/error.h"

namespace {

TEST(Semaphore, CountsSignalsAcrossThreads) {
  Semaphore semaphore(1);
  // Uses up the initial count, so the waiter can pass only through the three signals.
  semaphore.Wait();  // the initial count
  std::atomic<int> passed{0};
  std::thread waiter([&] {
    for (int i = 0; i < 3; ++i) {
      semaphore.Wait();
      ++passed;
    }
  });
  semaphore.Signal(3);
  waiter.join();
  EXPECT_EQ(passed, 3);
}

TEST(Semaphore, FailedCreationRaisesCode20WithTheSystemCause) {
  try {
    Semaphore semaphore(0x80000000u);  // above SEM_VALUE_MAX
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 20u);
    EXPECT_TRUE(error.GetText().empty());
    ASSERT_NE(error.GetRecord()->cause, nullptr);
    EXPECT_EQ(error.GetRecord()->cause->code, kPosixErrorCode);
    // The site id is the source's constant plus the line number the constructor passes, 66.
    EXPECT_EQ(error.GetRecord()->site_id, 0xC04778D4BDF36A2Full + 66);
  }
}

}  // namespace
