/*
 * Tests how a run's budgeted opens and closes take and return units, with a single unit and waits
 * of 20ms. The pools are not started: the tests call Lock, Open and Close directly and feed the
 * statistics by hand, since queued files decide whether a wait goes on. An error converts to true,
 * so ASSERT_FALSE expects success.
 */
#include "agents/fscopy/internal/sync_run.h"

#include <gtest/gtest.h>

#include <future>

namespace agent::fscopy::internal {
namespace {

using namespace std::chrono_literals;

class SyncRunBudgetTest : public ::testing::Test {
 protected:
  SyncRunBudgetTest()
      : stats_(NewStatistic(base::Context::Background(), std::chrono::hours(1))),
        m_(base::Context::Background(), SyncTarget{"/s", "/d", false, {}, std::nullopt}, *stats_,
           PoolSizes{}, TEST_NewResourceManagerWithUnits(base::Context::Background(), 20ms, 1)) {}
  ~SyncRunBudgetTest() override { stats_->Stop(); }

  // Declared before m_, which is built with *stats_: members are constructed in this order and
  // destroyed in reverse.
  std::unique_ptr<Statistic> stats_;
  SyncRun m_;
};

TEST_F(SyncRunBudgetTest, NoUnitAndNoQueuedFileTellsToRaiseTheLimit) {
  ASSERT_FALSE(m_.Open([] { return base::Error(); }, [&] { stats_->OpenDir(); }));
  // Counted without taking a unit, so the 2 directories in the message come from the statistics,
  // not from the budget's one unit.
  stats_->OpenDir();
  const base::Error err = m_.Lock();
  EXPECT_EQ(err.Message(),
            "run out of available number of file desriptors to open. The number of open "
            "directories is 2, number of open files is 0. Please consider raising the NOFILE "
            "ulimit");
}

TEST_F(SyncRunBudgetTest, QueuedFileJobsKeepTheWaitGoing) {
  ASSERT_FALSE(m_.Lock());
  stats_->EnqueueFile();
  // A deferred future would not call Lock before get(), so the wait needs its own thread.
  auto waiting = std::async(std::launch::async, [&] { return m_.Lock(); });
  // Several waits of 20ms run out meanwhile; the queued file job then frees its unit.
  std::this_thread::sleep_for(100ms);
  stats_->DequeueFile();
  ASSERT_FALSE(m_.Close([] { return base::Error(); }, [] {}));
  EXPECT_FALSE(waiting.get());
}

TEST_F(SyncRunBudgetTest, FailedOpenGivesTheUnitBackAndFailedCloseKeepsIt) {
  EXPECT_EQ(m_.Open([] { return base::NewError("open failed"); }, [] {}).Message(), "open failed");
  ASSERT_FALSE(m_.Lock());  // the unit came back
  EXPECT_EQ(m_.Close([] { return base::NewError("close failed"); }, [] {}).Message(),
            "close failed");
  EXPECT_TRUE(m_.Lock());  // still taken
  ASSERT_FALSE(m_.Close([] { return base::Error(); }, [] {}));
  EXPECT_FALSE(m_.Lock());
}

}  // namespace
}  // namespace agent::fscopy::internal
