/*
 * Runs an inline runner over a real one-worker workflow and checks who executes each task, in what
 * order and how the runner ends. Tests feed it by pushing, by claiming with a push or by claiming
 * it idle, then let it run. Tasks note a number and a thread id in the shared fixture, which shows
 * whether work stayed on the caller or moved to the worker. A claim must be followed by the call
 * that runs it, since draining, which the fixture also does at teardown, waits for the claim to
 * end.
 */
#include "plugin/async/inline_task_runner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin/async/simple_task_workflow.h"
#include "plugin/async/task_barrier.h"
#include "plugin/async/testing/task_fixtures.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"

namespace AppBackup::Concurrency {
namespace {

using error_testing::ChainCodes;
using testing::CountingCallbacks;
using testing::Eventually;
using testing::Gate;
using testing::MakeTask;
using testing::RecordingObserver;

constexpr uint64_t kTestSite = 0x51C0E7A2D94B836F;
// The code a failed run terminates with; kWorkCode is what the failing work itself throws. Tests
// look for both in the error chain, so the cause must survive the wrapping.
constexpr uint32_t kTaskFailedCode = 0x15D0323;
constexpr uint32_t kWorkCode = 0x1650042;

// A one-worker workflow behind a runner whose predicate the test sets.
struct RunnerFixture {
  explicit RunnerFixture(std::size_t queue_limit = 0) {
    TaskWorkflowSettings settings;
    settings.WorkersCount = 1;
    settings.unbounded = true;
    workflow = std::make_unique<SimpleTaskWorkflow>(settings);
    workflow->Start();
    // Shared ownership is required: a run moves to the worker through weak_from_this, which would
    // be empty for a runner held any other way.
    runner = std::make_shared<InlineTaskRunner>(
        *workflow, [this] { return inline_allowed.load(); }, queue_limit);
  }
  ~RunnerFixture() {
    // Comes before the stop because a run already moved to the worker still needs that thread, and
    // its tasks write to this fixture's members.
    runner->Drain();
    workflow->ReleaseHold();
    workflow->Stop();
  }

  // A task noting its number and thread.
  std::shared_ptr<Task> Noting(int number) {
    // Captures the fixture by raw pointer, so the task must not run once the fixture is gone.
    return MakeTask([this, number] {
      std::lock_guard guard(mutex);
      order.push_back(number);
      threads.push_back(std::this_thread::get_id());
    });
  }
  std::vector<int> Order() {
    std::lock_guard guard(mutex);
    return order;
  }

  // Atomic because the predicate reads it on whichever thread is running tasks while a test flips
  // it.
  std::atomic<bool> inline_allowed{true};
  // Declared before the runner, which keeps a reference to it and so must be destroyed first.
  std::unique_ptr<SimpleTaskWorkflow> workflow;
  std::shared_ptr<InlineTaskRunner> runner;
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
};

TEST(InlineTaskRunner, RunsOnTheCallerInQueueOrderWithWhatTasksRelease) {
  RunnerFixture f;
  // A barrier over the runner releases its task into the run under way.
  auto barrier = std::make_shared<TaskBarrier>(std::weak_ptr<TaskConsumer>(f.runner));
  auto first = f.Noting(1);
  ASSERT_TRUE(barrier->AddDependency(*first));
  ASSERT_TRUE(barrier->SetTarget(f.Noting(3), true));
  ASSERT_FALSE(barrier->Schedule());
  ASSERT_TRUE(f.runner->PushTask(first, true));
  ASSERT_TRUE(f.runner->PushTask(f.Noting(2), true));
  // The push at the front turns the queue 1, 2 into 0, 1, 2. Completing 1 then releases 3 behind
  // 2, which gives the order expected below.
  ASSERT_TRUE(f.runner->PushTask(f.Noting(0), false));
  EXPECT_TRUE(f.Order().empty()) << "pushing runs nothing";
  f.runner->RunPending();
  EXPECT_EQ(f.Order(), (std::vector<int>{0, 1, 2, 3}));
  for (const auto& thread : f.threads) EXPECT_EQ(thread, std::this_thread::get_id());
}

TEST(InlineTaskRunner, AClaimingPushRunsFirstAndLaterPushesQueueBehindIt) {
  RunnerFixture f;
  std::shared_ptr<Task> claimed;
  ASSERT_TRUE(f.runner->PushAndClaim(f.Noting(1), claimed));
  ASSERT_NE(claimed, nullptr) << "an idle runner is claimed with the task";
  std::shared_ptr<Task> second;
  ASSERT_TRUE(f.runner->PushAndClaim(f.Noting(2), second));
  EXPECT_EQ(second, nullptr) << "a claimed runner queues";
  f.runner->RunPending();  // the claim is not this call's: nothing runs
  EXPECT_TRUE(f.Order().empty());
  f.runner->RunPending(std::move(claimed));
  EXPECT_EQ(f.Order(), (std::vector<int>{1, 2}));
}

TEST(InlineTaskRunner, APushDuringAnotherThreadsRunIsTakenByThatRun) {
  RunnerFixture f;
  Gate gate;
  std::atomic<bool> entered{false};
  ASSERT_TRUE(f.runner->PushTask(MakeTask([&] {
                                   entered = true;
                                   gate.Wait();
                                 }),
                                 true));
  std::thread other([&] { f.runner->RunPending(); });
  // Read before the join, after which the thread object no longer holds this id.
  const std::thread::id other_id = other.get_id();
  // Without this wait the main thread could claim the run itself and block at the gate that only
  // it opens.
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  ASSERT_TRUE(f.runner->PushTask(f.Noting(1), true));
  f.runner->RunPending();  // returns at once: the other thread's run owns the queue
  EXPECT_TRUE(f.Order().empty());
  gate.Open();
  other.join();
  EXPECT_EQ(f.Order(), (std::vector<int>{1}));
  EXPECT_EQ(f.threads.at(0), other_id);
}

TEST(InlineTaskRunner, AnIdleClaimIsRefusedWhileAnythingRunsOrWaits) {
  {
    RunnerFixture f;
    ASSERT_TRUE(f.runner->PushTask(f.Noting(1), true));
    EXPECT_FALSE(f.runner->ClaimIdle()) << "a task is queued";
    f.runner->RunPending();
  }
  {
    RunnerFixture f;
    f.inline_allowed = false;
    EXPECT_FALSE(f.runner->ClaimIdle()) << "the predicate forbids running here";
  }
  {
    RunnerFixture f;
    f.runner->Terminate(InitErrorWithAnsiMessage(TARVO_ERROR_SITE(kTestSite), kWorkCode, "gone"));
    EXPECT_FALSE(f.runner->ClaimIdle()) << "terminated";
  }
  RunnerFixture f;
  ASSERT_TRUE(f.runner->ClaimIdle());
  EXPECT_FALSE(f.runner->ClaimIdle()) << "a claim is under way";
  std::shared_ptr<Task> claimed;
  ASSERT_TRUE(f.runner->PushAndClaim(f.Noting(2), claimed));
  EXPECT_EQ(claimed, nullptr) << "pushed behind the claim";
  // The claimed work runs first, then what was queued meanwhile, all on this thread.
  f.runner->RunClaimed([&] {
    std::lock_guard guard(f.mutex);
    f.order.push_back(1);
    f.threads.push_back(std::this_thread::get_id());
  });
  EXPECT_EQ(f.Order(), (std::vector<int>{1, 2}));
  for (const auto& thread : f.threads) EXPECT_EQ(thread, std::this_thread::get_id());
  EXPECT_TRUE(f.runner->ClaimIdle()) << "idle again";
  // Ends the claim just made; left open, it would make the fixture's drain wait forever.
  f.runner->RunClaimed([] {});
}

TEST(InlineTaskRunner, ConcurrentClaimsNeverOverlapAndKeepEachProducersOrder) {
  constexpr int kProducers = 4;
  constexpr int kSteps = 4000;
  RunnerFixture f;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::vector<int>> seen(kProducers);
  auto step = [&](int producer, int number) {
    // A step entering alone sees 0; one that enters before another has left sees 1 or more and
    // records the overlap.
    if (inside.fetch_add(1) != 0) overlapped = true;
    seen[producer].push_back(number);  // unguarded: runs exclude one another
    inside.fetch_sub(1);
  };
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int n = 0; n < kSteps; ++n) {
        // The producer and step number are captured by value because the task may run after this
        // iteration, on another producer, the watcher or the worker.
        auto task = MakeTask([&step, p, n] { step(p, n); });
        std::shared_ptr<Task> claimed;
        switch (n % 3) {
          case 0:  // work without a task when idle
            if (f.runner->ClaimIdle()) {
              f.runner->RunClaimed([&step, p, n] { step(p, n); });
              // RunClaimed has already run the step and whatever was queued meanwhile, so the
              // unused task is dropped and no RunPending is due.
              continue;
            }
            ASSERT_TRUE(f.runner->PushTask(task, true));
            break;
          case 1:
            ASSERT_TRUE(f.runner->PushAndClaim(task, claimed));
            break;
          default:
            ASSERT_TRUE(f.runner->PushTask(task, true));
        }
        f.runner->RunPending(std::move(claimed));
      }
    });
  }
  // Waiters and runs moved to the worker meanwhile.
  std::thread watcher([&] {
    // Draining makes this thread a waiter, so idle claims also meet a state word with the watched
    // bit set. Flipping the predicate sends some runs to the worker. Only this thread writes the
    // flag during the loop, so the separate read and write lose no update.
    while (!done) {
      f.runner->Drain();
      f.inline_allowed = !f.inline_allowed;
      std::this_thread::yield();
    }
  });
  for (auto& thread : threads) thread.join();
  done = true;
  watcher.join();
  f.inline_allowed = true;
  // A run moved to the worker can outlast the producers that queued its tasks; `seen` has no lock
  // and is read only after that run ends.
  f.runner->Drain();
  EXPECT_FALSE(overlapped.load());
  for (int p = 0; p < kProducers; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<std::size_t>(kSteps)) << "producer " << p;
    EXPECT_TRUE(std::is_sorted(seen[p].begin(), seen[p].end())) << "producer " << p;
  }
}

TEST(InlineTaskRunner, FailedClaimedWorkEndsTheRunnerAsAFailedTaskDoes) {
  RunnerFixture f;
  auto later = f.Noting(2);
  auto observer = std::make_shared<RecordingObserver>();
  later->AddObserver(observer);
  ASSERT_TRUE(f.runner->ClaimIdle());
  ASSERT_TRUE(f.runner->PushTask(later, true));
  // Gives up the test's reference so that the queue holds the last one: a queued task completes by
  // being dropped, which a reference kept here would prevent.
  later.reset();
  f.runner->RunClaimed([] {
    throw InitErrorWithAnsiMessage(TARVO_ERROR_SITE(kTestSite), kWorkCode, "work failed");
  });
  EXPECT_TRUE(f.Order().empty());
  EXPECT_EQ(observer->completed.load(), 1);
  const std::vector<uint32_t> codes = ChainCodes(f.runner->GetTerminationError());
  EXPECT_NE(std::find(codes.begin(), codes.end(), kTaskFailedCode), codes.end());
  EXPECT_NE(std::find(codes.begin(), codes.end(), kWorkCode), codes.end());
  EXPECT_FALSE(f.runner->ClaimIdle());
}

TEST(InlineTaskRunner, ARunThatMustNotWaitMovesToTheWorker) {
  RunnerFixture f;
  f.inline_allowed = false;
  ASSERT_TRUE(f.runner->PushTask(f.Noting(1), true));
  ASSERT_TRUE(f.runner->PushTask(f.Noting(2), true));
  f.runner->RunPending();
  f.runner->Drain();
  // The refused run puts task 1 back at the front before it moves, so the worker still starts with
  // it.
  EXPECT_EQ(f.Order(), (std::vector<int>{1, 2}));
  EXPECT_EQ(f.threads.at(0), f.threads.at(1));
  EXPECT_NE(f.threads.at(0), std::this_thread::get_id());
  // The caller runs again once the predicate allows it.
  f.inline_allowed = true;
  ASSERT_TRUE(f.runner->PushTask(f.Noting(3), true));
  f.runner->RunPending();
  EXPECT_EQ(f.threads.at(2), std::this_thread::get_id());
}

TEST(InlineTaskRunner, AProducerWaitsForRoomWhileARunShortensTheQueue) {
  RunnerFixture f(2);
  f.inline_allowed = false;
  Gate gate;
  ASSERT_TRUE(f.runner->PushTask(MakeTask([&] { gate.Wait(); }), true));
  f.runner->RunPending();  // to the worker, held at the gate
  // The gate task may still be in the queue until the worker takes it. The next call can then see
  // two queued, and it returns once that task is taken out.
  ASSERT_TRUE(f.runner->PushTask(f.Noting(1), true));
  f.runner->WaitForRoom();  // one queued: below the limit
  ASSERT_TRUE(f.runner->PushTask(f.Noting(2), true));
  std::atomic<bool> waited{false};
  std::thread producer([&] {
    f.runner->WaitForRoom();
    waited = true;
  });
  // A producer that starts late also passes this check, so the pause can miss a fault but not
  // invent one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(waited.load()) << "two queued behind a running task";
  // Opening the gate lets the worker take task 1. The queue drops from 2 to 1, the step just below
  // the limit, which is the one that wakes the producer.
  gate.Open();
  producer.join();
  f.runner->Drain();
  EXPECT_EQ(f.Order(), (std::vector<int>{1, 2}));
}

TEST(InlineTaskRunner, AFailedTaskEndsTheRunnerWithItsErrorAndCompletesTheRest) {
  // The failing task queued and run by Drain, or claimed with its push (no current task kept).
  for (const bool claimed_with_push : {false, true}) {
    SCOPED_TRACE(claimed_with_push ? "claimed with its push" : "queued");
    RunnerFixture f;
    // Registration takes a weak pointer, so this reference keeps the callbacks alive until the
    // termination is announced.
    auto callbacks = std::make_shared<CountingCallbacks>();
    auto registration = f.runner->RegisterTerminationCallback(callbacks);
    auto later = f.Noting(2);
    auto observer = std::make_shared<RecordingObserver>();
    later->AddObserver(observer);
    auto failing = MakeTask([] {
      throw InitErrorWithAnsiMessage(TARVO_ERROR_SITE(kTestSite), kWorkCode, "work failed");
    });
    std::shared_ptr<Task> claimed;
    if (claimed_with_push) {
      ASSERT_TRUE(f.runner->PushAndClaim(failing, claimed));
      ASSERT_NE(claimed, nullptr);
    } else {
      ASSERT_TRUE(f.runner->PushTask(failing, true));
    }
    ASSERT_TRUE(f.runner->PushTask(later, true));
    later.reset();
    if (claimed_with_push) f.runner->RunPending(std::move(claimed));
    // Runs the failing task in the queued case. In the claimed case the runner has already
    // terminated, so the call returns without waiting.
    f.runner->Drain();
    EXPECT_TRUE(f.Order().empty());
    EXPECT_EQ(observer->completed.load(), 1);
    // Completed but never executed: termination drops the queued task, and its observer still
    // hears of it.
    EXPECT_EQ(observer->executed.load(), 0);
    const std::vector<uint32_t> codes = ChainCodes(f.runner->GetTerminationError());
    EXPECT_NE(std::find(codes.begin(), codes.end(), kTaskFailedCode), codes.end());
    EXPECT_NE(std::find(codes.begin(), codes.end(), kWorkCode), codes.end());
    EXPECT_EQ(callbacks->terminated.load(), 1);
    EXPECT_FALSE(f.runner->PushTask(f.Noting(3), true));
    EXPECT_FALSE(f.runner->BeginActivity(false));
    EXPECT_FALSE(f.runner->ClaimIdle());
  }
}

}  // namespace
}  // namespace AppBackup::Concurrency
