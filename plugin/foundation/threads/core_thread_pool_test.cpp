/*
 * Checks the pool through CreateThread and its accessors, and through the counts in the pool's own
 * state. Jobs are plain functions given a pointer to data on the test's stack, so that data must
 * outlive the job. The process-wide pool is shared by the tests: one may meet threads that another
 * left idle, so expected idle counts start from an earlier reading or from a pool filled to its
 * limit.
 */
#include "plugin/foundation/threads/core_thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/threads/event.h"
#include "plugin/foundation/threads/internal/thread_pool_impl.h"

namespace {

// Manual-reset, so a single set lets through each job waiting here, and those that arrive later.
struct Gate {
  Gate() { InitEvent(open, true, false); }
  ~Gate() { DestroyEvent(open); }
  Event open;
};

// Reports which thread ran the job; the 7 can be told from the preset exit code of -1.
std::int32_t RecordSelf(void* raw) {
  *static_cast<pthread_t*>(raw) = pthread_self();
  return 7;
}

std::int32_t WaitAtGate(void* raw) {
  WaitEventInfinite(static_cast<Gate*>(raw)->open);
  return 3;
}

// Reads the count under the pool's mutex, since workers change it.
std::int32_t FreeCount() {
  Common::PoolImpl& pool = *Common::DefaultThreadPool().pool();
  std::lock_guard guard(pool.mutex);
  return pool.free_thread_count;
}

TEST(CoreThreadPool, ConsecutiveJobsReuseOneThread) {
  pthread_t first = 0;
  pthread_t second = 0;
  auto a = Common::CreateThread(RecordSelf, &first, Common::kNormalPriority);
  a->Wait();
  EXPECT_EQ(a->GetExitCode(), 7);
  // The worker let go of its reference before Wait could return, so this drops the last one and
  // the thread is idle when b is made.
  a.reset();
  auto b = Common::CreateThread(RecordSelf, &second, Common::kNormalPriority);
  b->Wait();
  EXPECT_TRUE(pthread_equal(first, second));
}

TEST(CoreThreadPool, AccessorReportsARunningJob) {
  Gate gate;
  auto job = Common::CreateThread(WaitAtGate, &gate, Common::kBelowNormalPriority);
  // The gate is shut, so the job cannot have ended: the poll fails and the exit code is still the
  // preset one.
  EXPECT_FALSE(job->Wait(0));
  EXPECT_EQ(job->GetExitCode(), -1);
  EXPECT_EQ(job->GetPriority(), Common::kBelowNormalPriority);
  EXPECT_NE(job->GetHandle(), 0u);
  EXPECT_NE(job->Terminate(), 0);     // reported, nothing happens
  EXPECT_NE(job->SetPriority(3), 0);  // reported, nothing happens
  EXPECT_FALSE(job->Wait(20));
  SetEvent(gate.open);
  EXPECT_TRUE(job->Wait(10000));
  EXPECT_EQ(job->GetExitCode(), 3);
}

TEST(CoreThreadPool, DroppedAccessorLetsTheJobFinishThenThreadReturns) {
  Gate gate;
  std::atomic<bool> ran{false};
  struct Args {
    Gate* gate;
    std::atomic<bool>* ran;
  } args{&gate, &ran};
  // The job takes an idle thread or, if there is none, a new one. With 3 idle before, 3 are
  // expected again; with 0 before, 1.
  const std::int32_t free_before = FreeCount();
  auto job = Common::CreateThread(
      [](void* raw) -> std::int32_t {
        auto* a = static_cast<Args*>(raw);
        WaitEventInfinite(a->gate->open);
        *a->ran = true;
        return 0;
      },
      &args, Common::kNormalPriority);
  // The gate is still shut, so the accessor lets go first and the worker is the one to return the
  // thread.
  job.reset();
  SetEvent(gate.open);
  // No accessor is left to wait on, so the count is polled, with a bound on the number of rounds.
  for (int i = 0; i < 10000 && FreeCount() < std::max(free_before, 1); ++i) {
    Common::SleepMilliseconds(1);
  }
  EXPECT_TRUE(ran);
  EXPECT_GE(FreeCount(), std::max(free_before, 1));
}

TEST(CoreThreadPool, KeepsAtMostSixteenIdleThreads) {
  Gate gate;
  std::vector<std::unique_ptr<Common::ThreadAccessor>> jobs;
  std::set<pthread_t> handles;
  // One job more than the idle limit: 16 + 1 = 17 threads held at the gate.
  for (int i = 0; i < Common::kMaxFreePoolThreads + 1; ++i) {
    jobs.push_back(Common::CreateThread(WaitAtGate, &gate, Common::kNormalPriority));
    handles.insert(jobs.back()->GetHandle());
  }
  EXPECT_EQ(handles.size(), 17u);  // all running at once: no thread shared
  EXPECT_EQ(FreeCount(), 0);
  SetEvent(gate.open);
  for (auto& job : jobs) job->Wait();
  // Each accessor dropped returns its thread; the 17th finds the list full and displaces one, so
  // 16 remain.
  jobs.clear();
  EXPECT_EQ(FreeCount(), Common::kMaxFreePoolThreads);
  Common::PoolImpl& pool = *Common::DefaultThreadPool().pool();
  std::lock_guard guard(pool.mutex);
  EXPECT_EQ(pool.active_thread_count, 0);
}

TEST(CoreThreadPool, EscapingExceptionsAreTracedAndDoNotEndTheProcessOrTheThread) {
  pthread_t first = 0;
  struct Args {
    pthread_t* self;
    int kind;
  };
  skrivo::TakeTraceRecords();
  // One way of failing per pass: a standard exception, a library error and an int, which carries
  // no text to trace.
  for (int kind : {0, 1, 2}) {
    Args args{&first, kind};
    auto job = Common::CreateThread(
        [](void* raw) -> std::int32_t {
          auto* a = static_cast<Args*>(raw);
          *a->self = pthread_self();
          if (a->kind == 0) throw std::runtime_error("job failed");
          if (a->kind == 1) throw InitError(TARVO_ERROR_SITE(1), 0x15d0999);
          throw 17;
        },
        &args, Common::kNormalPriority);
    // Also keeps args valid for the job, since it ends with this pass.
    job->Wait();
    EXPECT_EQ(job->GetExitCode(), -1);
  }
  std::vector<skrivo::TraceRecord> failures;
  for (auto& record : skrivo::TakeTraceRecords()) {
    if (record.level == 4) failures.push_back(record);
  }
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[0].text, u"Unexpected exception in core thread pool job: job failed");
  EXPECT_EQ(failures[1].kind, skrivo::TraceKind::kError);
  EXPECT_EQ(failures[1].codes, (std::vector<uint32_t>{0x15d0999}));
  EXPECT_EQ(failures[2].text, u"Unexpected exception in core thread pool job");
  pthread_t again = 0;
  auto job = Common::CreateThread(RecordSelf, &again, Common::kNormalPriority);
  job->Wait();
  EXPECT_TRUE(pthread_equal(first, again));  // the thread survived and was reused
}

}  // namespace
