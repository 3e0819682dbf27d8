/*
 * Exercises the manager's descriptor budget with a single unit and 20ms waits, so a second taker
 * has to wait or fail. The tests take the unit through Open or Lock and steer the outcome through
 * the statistics, whose counts decide whether a waiter goes on and appear in the error text.
 */
#include "agents/fscopy/internal/manager.h"

#include <gtest/gtest.h>

#include <future>

namespace agent::fscopy::internal {
namespace {

using namespace std::chrono_literals;

class ManagerBudgetTest : public ::testing::Test {
 protected:
  ManagerBudgetTest()
      : stats_(NewStatistic(base::Context::Background(), std::chrono::hours(1))),
        m_(base::Context::Background(), "/s", "/d", false, {}, std::nullopt, *stats_) {
    m_.rm = TEST_NewResourceManagerWithUnits(base::Context::Background(), 20ms, 1);
  }
  ~ManagerBudgetTest() override { stats_->Stop(); }

  // Declared before m_, which keeps a reference to it, so it is built first and destroyed last.
  std::unique_ptr<Statistic> stats_;
  Manager m_;
};

TEST_F(ManagerBudgetTest, NoUnitAndNoQueuedFileTellsToRaiseTheLimit) {
  ASSERT_FALSE(m_.Open([] { return base::Error(); }, [&] { stats_->OpenDir(); }));
  // Only counted, with no unit taken, which is why the message reports 2 directories under a
  // budget of one.
  stats_->OpenDir();
  const base::Error err = m_.Lock();
  EXPECT_EQ(err.Message(),
            "run out of available number of file desriptors to open. The number of open "
            "directories is 2, number of open files is 0. Please consider raising the NOFILE "
            "ulimit");
}

TEST_F(ManagerBudgetTest, QueuedFileJobsKeepTheWaitGoing) {
  ASSERT_FALSE(m_.Lock());
  stats_->EnqueueFile();
  // Runs on its own thread because Lock blocks until the unit is given back below.
  auto waiting = std::async(std::launch::async, [&] { return m_.Lock(); });
  // Several waits of 20ms run out meanwhile; the queued file job then frees its unit.
  std::this_thread::sleep_for(100ms);
  stats_->DequeueFile();
  m_.rm->Unlock();
  EXPECT_FALSE(waiting.get());
}

TEST_F(ManagerBudgetTest, FailedOpenGivesTheUnitBackAndFailedCloseKeepsIt) {
  EXPECT_EQ(m_.Open([] { return base::NewError("open failed"); }, [] {}).Message(), "open failed");
  ASSERT_FALSE(m_.Lock());  // the unit came back
  EXPECT_EQ(m_.Close([] { return base::NewError("close failed"); }, [] {}).Message(),
            "close failed");
  // An error converts to true: the failed close kept the unit, so this Lock finds none.
  EXPECT_TRUE(m_.Lock());  // still taken
  ASSERT_FALSE(m_.Close([] { return base::Error(); }, [] {}));
  EXPECT_FALSE(m_.Lock());
}

}  // namespace
}  // namespace agent::fscopy::internal
