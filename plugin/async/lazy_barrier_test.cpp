/*
 * Drives LazyBarrier through Add, Perform, Abort and destruction with members that the tests
 * finish by hand. Adding a member performs its action, which stores the handler that ends the
 * member and returns the job the barrier may cancel. RecordingHandler then shows how often the
 * barrier reported and with which error.
 */
#include "plugin/async/internal/lazy_barrier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "plugin/async/internal/async_errors.h"
#include "plugin/async/testing/job_fixtures.h"
#include "plugin/foundation/errors/error.h"

namespace Async {
namespace {

using testing::FunctionAction;
using testing::FunctionJob;
using testing::RecordingHandler;

// A member that runs until it is cancelled (ending at once, unless told otherwise) or finished
// by the test.
struct Member {
  ActionHandler* control = nullptr;
  bool ends_when_cancelled = true;
  // The lambdas capture this, so a Member must stay where it was built. The control pointer is
  // null until the action is performed, so the barrier has to perform the action before it cancels
  // the job.
  std::shared_ptr<FunctionJob> job = std::make_shared<FunctionJob>([this] {
    if (ends_when_cancelled) control->Completed(MakeCancelError(Common::LineTag{}));
  });
  FunctionAction action{[this](ActionHandler& c) -> std::shared_ptr<Job> {
    control = &c;
    return job;
  }};
};

TEST(LazyBarrier, EmptyBarrierCompletesAtOnce) {
  LazyBarrier barrier;
  RecordingHandler handler;
  // A null job means the handler was already called before Perform returned.
  EXPECT_EQ(barrier.Perform(handler), nullptr);
  EXPECT_EQ(handler.count, 1);
  EXPECT_FALSE(handler.error().HasError());
}

TEST(LazyBarrier, TheFirstFailureCancelsTheRestAndIsTheResult) {
  Member first, second, third;
  LazyBarrier barrier;
  EXPECT_FALSE(barrier.Add(first.action).HasError());
  EXPECT_FALSE(barrier.Add(second.action).HasError());
  EXPECT_FALSE(barrier.Add(third.action).HasError());
  RecordingHandler handler;
  auto job = barrier.Perform(handler);
  // The first and third members end inside their own cancel calls, so the barrier has its result
  // before this line returns. The second has ended already and must not be cancelled.
  second.control->Completed(InitError(Common::LineTag{}, 0x1230002));
  EXPECT_EQ(first.job->cancels, 1);
  EXPECT_EQ(second.job->cancels, 0);
  EXPECT_EQ(third.job->cancels, 1);
  EXPECT_EQ(handler.count, 1);
  EXPECT_TRUE(ChainHasCode(handler.error(), 0x1230002));
  EXPECT_FALSE(ChainHasCode(handler.error(), kCanceledErrorCode));
}

TEST(LazyBarrier, AbortCancelsPendingMembersAndReportsSuccessOnceTheyEnd) {
  Member first, second;
  first.ends_when_cancelled = second.ends_when_cancelled = false;
  LazyBarrier barrier;
  barrier.Add(first.action);
  barrier.Add(second.action);
  RecordingHandler handler;
  // Neither member ends when cancelled, so the report has to wait for the two Completed calls
  // below.
  auto job = barrier.Abort(handler);
  EXPECT_EQ(first.job->cancels, 1);
  EXPECT_EQ(second.job->cancels, 1);
  EXPECT_EQ(handler.count, 0);
  first.control->Completed(MakeCancelError(Common::LineTag{}));
  second.control->Completed(MakeCancelError(Common::LineTag{}));
  EXPECT_EQ(handler.count, 1);
  // The members ended with cancel errors, yet an abort that had to wait reports success.
  EXPECT_FALSE(handler.error().HasError());
}

TEST(LazyBarrier, AbortWithNothingPendingReportsTheResultAtOnce) {
  Member member;  // ends as soon as it is cancelled
  LazyBarrier barrier;
  barrier.Add(member.action);
  RecordingHandler handler;
  // The member ends inside the cancel call, so nothing is left to wait for and its cancel error
  // becomes the result, unlike in the test above.
  barrier.Abort(handler);
  EXPECT_EQ(handler.count, 1);
  EXPECT_TRUE(ChainHasCode(handler.error(), kCanceledErrorCode));
}

TEST(LazyBarrier, TheDestructorWaitsForItsMembers) {
  // A member whose cancellation ends on another thread a little later.
  ActionHandler* control = nullptr;
  std::thread finisher;
  std::atomic<bool> finished{false};
  auto job = std::make_shared<FunctionJob>([&] {
    finisher = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Set before Completed, so a destructor that waits for the member cannot return while this
      // is still false.
      finished = true;
      control->Completed(MakeCancelError(Common::LineTag{}));
    });
  });
  FunctionAction action([&](ActionHandler& c) -> std::shared_ptr<Job> {
    control = &c;
    return job;
  });
  {
    LazyBarrier barrier;
    barrier.Add(action);
  }
  EXPECT_TRUE(finished);
  // The destructor may return while the thread is still leaving Completed, and destroying a
  // joinable std::thread would end the program.
  finisher.join();
}

TEST(LazyBarrier, AddAfterAFailureDoesNotStartTheAction) {
  LazyBarrier barrier;
  // Fails before it returns and has no job, so Add itself can hand back the error.
  FunctionAction fail([](ActionHandler& c) -> std::shared_ptr<Job> {
    c.Completed(InitError(Common::LineTag{}, 0x1230003));
    return nullptr;
  });
  EXPECT_TRUE(ChainHasCode(barrier.Add(fail), 0x1230003));
  Member later;
  EXPECT_TRUE(ChainHasCode(barrier.Add(later.action), 0x1230003));
  EXPECT_EQ(later.action.performs, 0);
  RecordingHandler handler;
  barrier.Perform(handler);
  EXPECT_TRUE(ChainHasCode(handler.error(), 0x1230003));
}

}  // namespace
}  // namespace Async
