/*
 * Runs the worker pool through its public calls: level order, waiting, discarding, failure logging
 * and fatal arguments. The tests that depend on what is queued use one worker and a gate: the
 * callback reports through the promise holding that it has started, then blocks on the shared
 * future released. While it is blocked the test fills the queue, ends the context or stops the
 * pool, so the outcome does not hang on thread timing. Opening the gate lets the worker go on, and
 * the test then checks the order or the counters.
 */
#include "agents/fscopy/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace agent::fscopy {
namespace {

using namespace std::chrono_literals;

struct TestJob {
  int id = 0;
  int level = 0;
};
// The pool's failure log line carries this text, and the test of escaping failures compares that
// line in full, so the format here and the expected string change together.
std::string DescribeJob(const TestJob& job) {
  return "{id:" + std::to_string(job.id) + " level:" + std::to_string(job.level) + "}";
}

// Worker threads may log at the same time, hence the mutex. Lines returns a copy, so a test can
// read it without holding the lock. Each test declares the logger before the pool, which keeps it
// alive until the pool is destroyed.
class RecordingLogger final : public Logger {
 public:
  void Errorf(const std::string& message) override {
    std::lock_guard lock(mu_);
    lines_.push_back(message);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Pool, HigherLevelsFirstFifoWithinLevel) {
  RecordingLogger logger;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::mutex mu;
  std::vector<int> order;
  auto pool =
      NewPoolWithOptions<TestJob>(base::Context::Background(), 1, &logger, [&](TestJob& job) {
        // Only job 0 may enter this branch, since a second set_value on the same promise throws.
        if (job.id == 0) {
          holding.set_value();
          released.wait();
        }
        std::lock_guard lock(mu);
        order.push_back(job.id);
      });
  pool->Enqueue(TestJob{0, 0});  // holds the only worker
  // Without this wait the worker might not have taken job 0 before the later jobs arrive, and a
  // job of level 2 would run first.
  holding.get_future().wait();
  pool->EnqueueAt(0, TestJob{1, 0});
  pool->EnqueueAt(2, TestJob{2, 2});
  pool->EnqueueAt(1, TestJob{3, 1});
  pool->EnqueueAt(2, TestJob{4, 2});
  pool->Enqueue(TestJob{5, 0});
  release.set_value();
  pool->WaitAndStop();
  // While job 0 holds the worker, level 2 collects 2 and 4, level 1 collects 3, and level 0
  // collects 1 and 5, because Enqueue uses the same queue as EnqueueAt(0).
  EXPECT_EQ(order, (std::vector<int>{0, 2, 4, 3, 1, 5}));
}

TEST(Pool, WaitCoversJobsThatJobsEnqueue) {
  RecordingLogger logger;
  std::atomic<int> done{0};
  // Declared before it is assigned because the callback captures it by reference. The first job is
  // enqueued after the assignment, so no callback sees the null pointer.
  std::unique_ptr<Pool<TestJob>> pool;
  pool = NewPoolWithOptions<TestJob>(base::Context::Background(), 4, &logger, [&](TestJob& job) {
    // Levels 0 to 2 add three jobs each and level 3 adds none, which gives 1, 3, 9 and 27 jobs. A
    // job adds its children before it returns, so the pool has unfinished work until the last
    // level is done.
    if (job.level < 3) {
      for (int i = 0; i < 3; ++i) pool->EnqueueAt(job.level + 1, TestJob{job.id, job.level + 1});
    }
    std::this_thread::sleep_for(1ms);
    ++done;
  });
  pool->Enqueue(TestJob{0, 0});
  pool->WaitAndStop();
  EXPECT_EQ(done.load(), 1 + 3 + 9 + 27);
  EXPECT_EQ(pool->Discarded(), 0);
}

TEST(Pool, ContextEndDropsWaitingAndLaterJobs) {
  RecordingLogger logger;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::atomic<int> ran{0};
  auto pool = NewPoolWithOptions<TestJob>(ctx, 1, &logger, [&](TestJob& job) {
    if (job.id == 0) {
      holding.set_value();
      released.wait();
    }
    ++ran;
  });
  pool->Enqueue(TestJob{0, 0});
  holding.get_future().wait();  // job 0 runs; the rest wait behind it
  for (int i = 1; i <= 5; ++i) pool->Enqueue(TestJob{i, 0});
  cancel();
  // Together with the five jobs waiting at the cancellation, this one makes the six that Discarded
  // must report.
  pool->Enqueue(TestJob{9, 0});  // dropped: no longer running
  // Ending the context does not interrupt job 0, which is still blocked on the gate, so the gate
  // has to open before Wait.
  release.set_value();
  pool->Wait();  // returns once the running job is over
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(pool->Discarded(), 6);
  pool->Stop();
}

TEST(Pool, EscapingFailureIsLoggedAndOtherJobsRun) {
  RecordingLogger logger;
  std::atomic<int> ran{0};
  auto pool =
      NewPoolWithOptions<TestJob>(base::Context::Background(), 2, &logger, [&](TestJob& job) {
        // Thrown before the counter goes up, so six jobs leave a count of five.
        if (job.id == 3) throw std::runtime_error("boom");
        ++ran;
      });
  for (int i = 0; i < 6; ++i) pool->Enqueue(TestJob{i, 0});
  pool->WaitAndStop();
  EXPECT_EQ(ran.load(), 5);
  ASSERT_EQ(logger.Lines().size(), 1u);
  // The bracketed part is the job type's qualified name, so renaming TestJob or moving it to
  // another namespace changes this text.
  EXPECT_EQ(logger.Lines()[0],
            "[agent::fscopy::(anonymous namespace)::TestJob] callback panic while processing "
            "job={id:3 level:0}: boom");
}

TEST(Pool, StopTwiceReturnsAndDiscardsWaitingJobs) {
  RecordingLogger logger;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  std::atomic<bool> first{true};
  auto pool = NewPoolWithOptions<TestJob>(base::Context::Background(), 1, &logger, [&](TestJob&) {
    // The exchange yields true for one call only, which keeps a second job from setting the
    // promise again.
    if (first.exchange(false)) holding.set_value();
    released.wait();
  });
  pool->Enqueue(TestJob{0, 0});
  pool->Enqueue(TestJob{1, 0});
  pool->Enqueue(TestJob{2, 0});
  holding.get_future().wait();
  // Stop gets its own thread because job 0 is still held: a Stop that waits for it here would keep
  // the gate from ever opening. The poll below gives up after 5000 sleeps of 1 ms, so a missing
  // discard shows up as a failed count and not as a hang.
  auto stopped = std::async(std::launch::async, [&] { pool->Stop(); });
  // The stop has discarded the waiting jobs before the running one is let go.
  for (int i = 0; i < 5000 && pool->Discarded() < 2; ++i) std::this_thread::sleep_for(1ms);
  release.set_value();
  stopped.get();
  // Both calls must return on a pool that has already stopped, and must leave the count at the two
  // jobs that never ran.
  pool->Stop();
  pool->Wait();
  EXPECT_EQ(pool->Discarded(), 2);
}

TEST(PoolDeathTest, NegativeLevelIsFatal) {
  RecordingLogger logger;
  // The statement runs in a child process, and the pool is created inside it so that its worker
  // threads belong to that child.
  EXPECT_EXIT(
      {
        auto pool =
            NewPoolWithOptions<TestJob>(base::Context::Background(), 1, &logger, [](TestJob&) {});
        pool->EnqueueAt(-1, TestJob{});
      },
      ::testing::ExitedWithCode(1), "queueID must be >= 0");
  EXPECT_EXIT(NewPoolWithOptions<TestJob>(base::Context::Background(), 0, &logger, [](TestJob&) {}),
              ::testing::ExitedWithCode(1), "pool size must be greater than 0");
}

}  // namespace
}  // namespace agent::fscopy
