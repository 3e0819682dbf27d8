/*
 * Checks events by polling with a zero wait, by timed waits and with waiting threads. The fixture
 * owns one event, set up through Make. Where threads wait, AwaitWaiters holds back SetEvent until
 * the waits are registered, so the set meets real waiters and not threads that have yet to start.
 */
#include "plugin/foundation/threads/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class EventTest : public ::testing::Test {
 protected:
  // Without a call to Make the event's mutex was never initialised and must not be destroyed.
  void TearDown() override {
    if (initialized_) DestroyEvent(event_);
  }
  // For one call per test: a second would initialise a mutex already set up.
  Event& Make(bool manual_reset, bool initially_set) {
    InitEvent(event_, manual_reset, initially_set);
    initialized_ = true;
    return event_;
  }
  // Waits until n threads are registered as waiters of the event.
  void AwaitWaiters(std::size_t n) {
    for (;;) {
      pthread_mutex_lock(&event_.mutex_);
      // The list is null until the first blocking wait, which counts as no waiters.
      const std::size_t count = event_.waiters_ ? event_.waiters_->size() : 0;
      pthread_mutex_unlock(&event_.mutex_);
      if (count >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::size_t WaiterCount() {
    pthread_mutex_lock(&event_.mutex_);
    const std::size_t count = event_.waiters_ ? event_.waiters_->size() : 0;
    pthread_mutex_unlock(&event_.mutex_);
    return count;
  }

  Event event_;
  bool initialized_ = false;
};

TEST_F(EventTest, PollReportsStateAndAutoResetConsumesIt) {
  Event& event = Make(false, false);
  EXPECT_FALSE(WaitEvent(event, 0));
  SetEvent(event);
  SetEvent(event);  // already set: no second release
  EXPECT_TRUE(WaitEvent(event, 0));
  EXPECT_FALSE(WaitEvent(event, 0));
}

TEST_F(EventTest, ManualResetStaysSetUntilReset) {
  Event& event = Make(true, true);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(WaitEvent(event, 0));
  EXPECT_TRUE(WaitEventInfinite(event));
  ResetEvent(event);
  EXPECT_FALSE(WaitEvent(event, 0));
}

TEST_F(EventTest, TimedWaitRunsOutAndLeavesNoWaiterBehind) {
  Event& event = Make(false, false);
  const auto start = std::chrono::steady_clock::now();
  // Nobody sets the event, so the wait has to last its full 50 ms.
  EXPECT_FALSE(WaitEvent(event, 50));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(WaiterCount(), 0u);
  // A set after the time-out is kept for the next wait, not lost on the departed waiter.
  SetEvent(event);
  EXPECT_TRUE(WaitEvent(event, 0));
}

TEST_F(EventTest, AutoResetWakesExactlyTheFirstOfTwoWaiters) {
  Event& event = Make(false, false);
  std::atomic<int> first{-1};
  std::atomic<int> second{-1};
  std::thread a([&] { first = WaitEvent(event, 5000); });
  AwaitWaiters(1);
  // The second wait gets only 300 ms because it is meant to run out: the single set belongs to the
  // first, which has 5000 ms to spare.
  std::thread b([&] { second = WaitEvent(event, 300); });
  AwaitWaiters(2);
  SetEvent(event);
  a.join();
  b.join();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(WaitEvent(event, 0));  // consumed by the first waiter
}

TEST_F(EventTest, ManualResetWakesEveryWaiter) {
  Event& event = Make(true, false);
  std::atomic<int> woken{0};
  // Each released wait adds 1 and a failed one 0, so both together make 2.
  std::thread a([&] { woken += WaitEventInfinite(event); });
  std::thread b([&] { woken += WaitEvent(event, 10000); });
  AwaitWaiters(2);
  SetEvent(event);
  a.join();
  b.join();
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(WaitEvent(event, 0));
  EXPECT_EQ(WaiterCount(), 0u);
}

TEST_F(EventTest, InfiniteWaitEndsWhenSetFromAnotherThread) {
  Event& event = Make(false, false);
  std::thread setter([&] {
    // Makes the set wake a sleeping waiter; without it the wait might simply find the event
    // already set.
    AwaitWaiters(1);
    SetEvent(event);
  });
  EXPECT_TRUE(WaitEventInfinite(event));
  setter.join();
}

}  // namespace
