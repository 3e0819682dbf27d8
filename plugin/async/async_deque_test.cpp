/*
 * Tests the blocking deque with int items: capacity, overload counts, push order, shutdown, end of
 * data, restart and timed takes. Tests with blocked threads first poll the deque's waiter counters
 * until the expected number is waiting, and only then act, so they don't depend on thread timing.
 * Some reach into the deque's members and call its Locked methods directly, holding its lock while
 * they do.
 */
#include "plugin/async/internal/async_deque.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace AppBackup::Concurrency {
namespace {

using IntDeque = Deque<int>;
using namespace std::chrono_literals;

// Waits until `predicate` holds, for at most five seconds.
template <class Predicate>
bool EventuallyHolds(Predicate predicate) {
  // The steady clock keeps the limit independent of changes to the system time. The predicate is
  // tested again after each sleep before the deadline is looked at, so a condition met during the
  // last sleep still counts.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Reads the counter under the deque's lock, because threads entering or leaving a wait change it.
// The member pointer lets one helper serve both consumers and producers.
uint32_t Waiters(IntDeque& deque, uint32_t IntDeque::*counter) {
  std::lock_guard guard(deque.lock());
  return deque.*counter;
}

TEST(Deque, OverloadCountsQueuedItemsBeyondWaitingConsumers) {
  struct Case {
    const char* name;
    uint32_t capacity;
    int queued;
    int waiting_consumers;
    uint32_t options;
    bool pushed;
    uint32_t overload;
  };
  // Expected overload is the number of items after the push, limited to the capacity, minus the
  // waiting consumers. In the first case 2 queued and 1 pushed make 3, less 1 waiting gives 2. In
  // the last, 5 items are held but only 2 count. The refused push leaves its 1 queued item as the
  // overload.
  const Case kCases[] = {
      {"unbounded, 3 queued, 1 waiting", IntDeque::kUnbounded, 2, 1, 0, true, 2},
      {"unbounded, first item", IntDeque::kUnbounded, 0, 0, 0, true, 1},
      {"one waiting consumer takes the first item", IntDeque::kUnbounded, 0, 1, 0, true, 0},
      {"full, no wait, nobody waiting", 1, 1, 0, IntDeque::kNoWait, false, 1},
      {"ignore capacity counts only up to it", 2, 4, 0, IntDeque::kIgnoreCapacity, true, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    IntDeque deque(c.capacity);
    // Ignoring the capacity lets the last case put 4 items into a deque of 2 without blocking
    // here.
    for (int i = 0; i < c.queued; ++i) deque.Push(i, IntDeque::kIgnoreCapacity);
    // Consumers waiting on the empty deque before the items arrive would take them, so they are
    // counted by hand: the formula only reads the count.
    {
      std::lock_guard guard(deque.lock());
      deque.FreeItemWaitersCount = c.waiting_consumers;
    }
    const auto result = deque.Push(99, c.options);
    {
      std::lock_guard guard(deque.lock());
      // No thread stands behind the count set above, so it goes back to the true number before the
      // deque is used further or destroyed.
      deque.FreeItemWaitersCount = 0;
    }
    EXPECT_EQ(result.pushed, c.pushed);
    EXPECT_EQ(result.overload, c.overload);
  }
}

TEST(Deque, CapacityOneBlocksTheSecondPushUntilATake) {
  IntDeque deque(1);
  ASSERT_TRUE(deque.Push(1, 0).pushed);
  std::atomic<bool> second_done{false};
  std::thread producer([&] {
    EXPECT_TRUE(deque.Push(2, 0).pushed);
    second_done = true;
  });
  // Once the producer is counted as waiting, it is known to be blocked inside Push. Without this,
  // the check of `second_done` could pass merely because the thread had not started.
  ASSERT_TRUE(
      EventuallyHolds([&] { return Waiters(deque, &IntDeque::ReductionWaitersCount) == 1; }));
  EXPECT_FALSE(second_done);
  int taken = 0;
  ASSERT_TRUE(deque.Take(taken, kInfiniteWait));
  EXPECT_EQ(taken, 1);
  // Joining first guarantees that the second item is in the deque, so the take below can use a
  // wait of 0.
  producer.join();
  ASSERT_TRUE(deque.Take(taken, 0));
  EXPECT_EQ(taken, 2);
}

TEST(Deque, PushesAtTheFrontAndTheBack) {
  IntDeque deque(IntDeque::kUnbounded);
  deque.Push(1, 0);
  deque.Push(2, 0);
  deque.Push(0, IntDeque::kPushFront);
  for (int expected : {0, 1, 2}) {
    // Starts at a value that was never pushed, so a take that leaves it untouched can't look like
    // a match.
    int taken = -1;
    ASSERT_TRUE(deque.Take(taken, 0));
    EXPECT_EQ(taken, expected);
  }
}

TEST(Deque, ShutdownWithTwoConsumersAndAProducerWaiting) {
  // Consumers wait while the deque is empty; then an item they are not told of fills it, so a
  // producer waits for room as well.
  IntDeque deque(1);
  auto take = [&] {
    int value = 0;
    return deque.Take(value, kInfiniteWait);
  };
  auto first = std::async(std::launch::async, take);
  auto second = std::async(std::launch::async, take);
  // Both consumers must be waiting before the item is placed, or one of them would find it and
  // take it.
  ASSERT_TRUE(
      EventuallyHolds([&] { return Waiters(deque, &IntDeque::FreeItemWaitersCount) == 2; }));
  {
    // An item that the waiting consumers do not see (no event is set), so the deque is full.
    std::lock_guard guard(deque.lock());
    deque.Data.push_back(1);
  }
  auto producer = std::async(std::launch::async, [&] { return deque.Push(2, 0).pushed; });
  ASSERT_TRUE(
      EventuallyHolds([&] { return Waiters(deque, &IntDeque::ReductionWaitersCount) == 1; }));
  {
    std::lock_guard guard(deque.lock());
    // The item is removed under the same lock as the shutdown, so the woken consumers find nothing
    // to take and return false.
    deque.Data.clear();
    deque.ShutdownLocked();
  }
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_FALSE(producer.get());
  EXPECT_EQ(deque.GetState(), IntDeque::SV_SHUTDOWN);
  EXPECT_FALSE(deque.Push(3, 0).pushed);
}

TEST(Deque, AnnouncingTheEndWakesWaitingConsumersThenShutsDown) {
  IntDeque deque(IntDeque::kUnbounded);
  auto take = [&] {
    int value = 0;
    return deque.Take(value, kInfiniteWait);
  };
  auto first = std::async(std::launch::async, take);
  auto second = std::async(std::launch::async, take);
  ASSERT_TRUE(
      EventuallyHolds([&] { return Waiters(deque, &IntDeque::FreeItemWaitersCount) == 2; }));
  {
    std::lock_guard guard(deque.lock());
    deque.AnnounceEndAndDrainLocked();
  }
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  // Only the shutdown bit is compared, so other bits may be set in the state after an announced
  // end, whereas the test above expects exactly SV_SHUTDOWN after a plain shutdown.
  EXPECT_EQ(deque.GetState() & IntDeque::SV_SHUTDOWN, IntDeque::SV_SHUTDOWN);
}

// After an announced end a push throws, while after a plain shutdown it returns with `pushed`
// false. The deque must stay empty in spite of the attempt.
TEST(Deque, PushAfterTheEndOfDataIsAnExpressionFailure) {
  IntDeque deque(IntDeque::kUnbounded);
  {
    std::lock_guard guard(deque.lock());
    deque.AnnounceEndAndDrainLocked();
  }
  try {
    deque.Push(1, 0);
    // FAIL records the failure and returns from the test, so the handler below sees only what Push
    // threw.
    FAIL() << "push was accepted";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kExpressionErrorCode);
  }
  EXPECT_EQ(deque.Size(), 0u);
}

TEST(Deque, RestartOnlyFromShutdownOrAnEmptyRunningDeque) {
  IntDeque deque(IntDeque::kUnbounded);
  deque.Restart();  // empty and running
  deque.Push(1, 0);
  // A running deque that holds an item refuses to restart, and the refusal must not lose the item,
  // as the size shows.
  EXPECT_THROW(deque.Restart(), Common::Error);
  EXPECT_EQ(deque.Size(), 1u);
  int taken = 0;
  ASSERT_TRUE(deque.Take(taken, 0));
  deque.Shutdown();
  EXPECT_FALSE(deque.Push(2, 0).pushed);
  deque.Restart();
  EXPECT_EQ(deque.GetState(), IntDeque::SV_RUNNING);
  EXPECT_TRUE(deque.Push(2, 0).pushed);
}

TEST(Deque, TimedTakeGivesUpAfterItsTime) {
  IntDeque deque(IntDeque::kUnbounded);
  int taken = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(deque.Take(taken, 30));
  // Only the lower bound is checked, since a busy machine may wake the thread much later than 30
  // ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // A consumer that gives up has to take itself off the count; a leftover 1 would lower the
  // overload reported by later pushes.
  EXPECT_EQ(Waiters(deque, &IntDeque::FreeItemWaitersCount), 0u);
}

}  // namespace
}  // namespace AppBackup::Concurrency
