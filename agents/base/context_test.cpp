/*
 * Exercises cancellation, deadlines, value lookup and callbacks on contexts rooted at Background,
 * plus a check of WaitGroup. The deadline and wait group tests depend on real time, with short
 * sleeps and a generous upper limit.
 */
#include "agents/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agents/base/wait_group.h"

namespace agent::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  // Hangs below the child, so cancelling the child must reach it through a second level.
  auto valued = WithValue(child, "k", 1);
  cancel_child();
  EXPECT_TRUE(child->Done());
  EXPECT_TRUE(valued->Done());
  EXPECT_TRUE(Is(valued->Err(), kCanceled));
  EXPECT_FALSE(parent->Done());
  cancel_parent();
  EXPECT_TRUE(parent->Done());
}

TEST(Context, DeadlineEndsWaitWithDeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  EXPECT_FALSE(ctx->Done());
  // The 5 s limit only bounds a failure; the wait should end when the 30 ms deadline passes.
  EXPECT_TRUE(ctx->WaitFor(5s));
  EXPECT_TRUE(Is(ctx->Err(), kDeadlineExceeded));
  EXPECT_EQ(ctx->Err().Message(), "context deadline exceeded");
}

TEST(Context, ChildKeepsEarlierParentDeadline) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1h);
  auto [child, cancel_child] = WithTimeout(parent, 2h);
  // Asking for 2 h under a 1 h parent yields the parent's own time point, so the two are exactly
  // equal.
  EXPECT_EQ(child->Deadline(), parent->Deadline());
}

TEST(Context, ValueLooksUpNearestAncestor) {
  auto outer = WithValue(Context::Background(), "started", 1);
  auto inner = WithValue(outer, "other", std::string("x"));
  // The inner context stores only "other", so this lookup has to climb one level.
  ASSERT_NE(inner->Value("started"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*inner->Value("started")), 1);
  EXPECT_EQ(inner->Value("missing"), nullptr);
}

TEST(Context, OnDoneRunsOnceAndAtOnceWhenAlreadyDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> calls = 0;
  ctx->OnDone([&] { ++calls; });
  const auto removed = ctx->OnDone([&] { calls += 100; });
  ctx->RemoveCallback(removed);
  cancel();
  cancel();
  // The removed callback would have made this 101, and a second run of the first one 2.
  EXPECT_EQ(calls, 1);
  // The context is already done, so this runs before OnDone returns.
  ctx->OnDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, CancelCauseBecomesErr) {
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  const Error why = NewError("signal: terminated");
  cancel(why);
  EXPECT_TRUE(Is(ctx->Err(), why));
}

TEST(WaitGroup, WaitReturnsAfterAllWorkEnds) {
  WaitGroup wg;
  std::atomic<int> done = 0;
  for (int i = 0; i < 8; ++i) {
    wg.Go([&] {
      // Keeps the tasks unfinished for a moment, so a Wait that returned early would likely see
      // fewer than 8.
      std::this_thread::sleep_for(5ms);
      ++done;
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 8);
}

}  // namespace
}  // namespace agent::base
