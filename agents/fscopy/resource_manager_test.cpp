/*
 * Checks the budget arithmetic by itself and the semaphore with a given number of units, using
 * real threads and short timeouts. Lock returns an error, so an assertion that it is false means a
 * unit was taken.
 */
#include "agents/fscopy/resource_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace agent::fscopy {
namespace {

using namespace std::chrono_literals;

// For 4096, 100 and 2 the spare is 3996, a five-hundredth of it is 7, which exceeds the two
// workers, and 3989 remain. For 10, 12 and 2 the spare of -2 divides to 0, so the reserve is 2 and
// the result -4.
TEST(DescriptorBudget, SplitsSpareIntoChurnAndUnits) {
  const struct {
    std::uint64_t limit;
    std::int64_t open;
    std::int64_t workers;
    std::int64_t churn;
    std::int64_t available;
  } kCases[] = {
      {1024, 10, 8, 8, 1006},             // 1014 / 500 = 2, raised to the pool workers
      {20, 12, 8, 8, 0},                  // nothing left
      {1048576, 100, 16, 2096, 1046380},  // a five-hundredth of the spare
      {4096, 100, 2, 7, 3989},
      {10, 12, 2, 2, -4},  // more open than the limit
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.limit);
    const DescriptorBudget b = ComputeDescriptorBudget(c.limit, c.open, c.workers);
    EXPECT_EQ(b.churn, c.churn);
    EXPECT_EQ(b.available, c.available);
  }
}

TEST(ResourceManager, RefusesWhenNothingWouldBeAvailable) {
  // About a billion workers push the reserve above the spare descriptors of ordinary limits.
  auto rm = NewResourceManager(base::Context::Background(), 1s, 1 << 30);
  ASSERT_FALSE(rm.ok());
  EXPECT_EQ(rm.error().Message(),
            "not enough file descriptors available for file system operations");
}

TEST(ResourceManager, WaitRunsOutWithDeadlineError) {
  auto rm = TEST_NewResourceManagerWithUnits(base::Context::Background(), 30ms, 1);
  ASSERT_FALSE(rm->Lock());
  const auto start = std::chrono::steady_clock::now();
  const base::Error err = rm->Lock();
  EXPECT_TRUE(base::Is(err, base::kDeadlineExceeded));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  rm->Unlock();
  // Succeeds only if the timed-out waiter has left the queue; a ticket left behind would block
  // this call.
  EXPECT_FALSE(rm->Lock());
}

TEST(ResourceManager, EndedContextFailsAtOnceEvenWithUnitsFree) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto rm = TEST_NewResourceManagerWithUnits(ctx, 10s, 5);
  cancel();
  EXPECT_TRUE(base::Is(rm->Lock(), base::kCanceled));
}

TEST(ResourceManager, CancellationReleasesWaiters) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto rm = TEST_NewResourceManagerWithUnits(ctx, 10s, 1);
  ASSERT_FALSE(rm->Lock());
  base::Error waited;
  std::thread waiter([&] { waited = rm->Lock(); });
  // Gives the thread time to queue, so that the cancellation meets a waiting Lock and not the
  // check at its start.
  std::this_thread::sleep_for(20ms);
  cancel();
  waiter.join();
  EXPECT_TRUE(base::Is(waited, base::kCanceled));
}

TEST(ResourceManager, UnitsGoToWaitersInArrivalOrder) {
  auto rm = TEST_NewResourceManagerWithUnits(base::Context::Background(), 10s, 1);
  ASSERT_FALSE(rm->Lock());
  std::vector<int> order;
  std::mutex mu;
  std::vector<std::thread> waiters;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      // Raised before Lock, so it shows only that the thread runs; the sleep in the outer loop
      // gives it time to take its ticket.
      ++started;
      ASSERT_FALSE(rm->Lock());
      {
        std::lock_guard lock(mu);
        order.push_back(i);
      }
      rm->Unlock();
    });
    // Let each waiter queue up before the next one starts.
    while (started.load() <= i) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
  }
  // One unit serves all three, since each waiter records itself and then passes the unit on.
  // Recording before Unlock keeps the list in the order of the grants.
  rm->Unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace agent::fscopy
