/*
 * Exercises RunJobs with jobs that record their own index, so that runs, order and skipped jobs
 * can be checked without a database.
 */
#include "agents/dbserver/internal/table_moves.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace agent::dbserver::internal {
namespace {

TEST(RunJobs, RunsEachJobOnceOnEveryWorkerCount) {
  for (std::size_t workers : {1u, 3u, 16u}) {
    SCOPED_TRACE(workers);
    std::vector<std::atomic<int>> runs(40);
    EXPECT_FALSE(RunJobs(workers, runs.size(), [&](std::size_t i) {
      ++runs[i];
      return base::Error();
    }));
    for (const auto& r : runs) EXPECT_EQ(r, 1);
  }
}

TEST(RunJobs, AFailureStopsTheJobsNotYetStarted) {
  // One worker means the jobs run one after another on the calling thread, so a plain vector needs
  // no lock.
  std::vector<std::size_t> ran;
  const base::Error err = RunJobs(1, 5, [&](std::size_t i) {
    ran.push_back(i);
    return i == 2 ? base::NewError("job 2") : base::Error();
  });
  EXPECT_EQ(err.Message(), "job 2");
  EXPECT_EQ(ran, (std::vector<std::size_t>{0, 1, 2}));
}

// Jobs 1 and 3 run together and fail, job 3 first: job 1's error is the one returned.
TEST(RunJobs, TheFirstFailureInJobOrderWins) {
  // Holds each job until all four have started, so no failure can keep another from running. It
  // needs four real workers: with fewer the test would hang.
  std::latch all_started(4);
  std::atomic<bool> third_failed = false;
  const base::Error err = RunJobs(4, 4, [&](std::size_t i) {
    all_started.arrive_and_wait();
    if (i == 3) {
      third_failed = true;
      return base::NewError("job 3");
    }
    if (i == 1) {
      while (!third_failed) std::this_thread::yield();
      return base::NewError("job 1");
    }
    return base::Error();
  });
  EXPECT_EQ(err.Message(), "job 1");
}

}  // namespace
}  // namespace agent::dbserver::internal
