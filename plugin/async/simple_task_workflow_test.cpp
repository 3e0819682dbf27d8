/*
 * Exercises a task workflow end to end: its queue, worker pool, sequences, barriers, error
 * handling and the processing environment that wraps one. A case typically pushes small lambdas
 * that record what happened in locals captured by reference, then waits through WaitUntilEmpty or
 * Stop before it checks them. Workers write those locals, so plain ones need such a wait before
 * they are read, and values polled during a run are atomic. Gates keep workers blocked so that the
 * queue's contents are known at the moment that matters. Locals captured by a task must outlive
 * its run.
 */
#include "plugin/async/simple_task_workflow.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "plugin/async/data_processing_environment.h"
#include "plugin/async/internal/operational_context_copy.h"
#include "plugin/async/testing/context_fixtures.h"
#include "plugin/async/testing/task_fixtures.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/threads/operational_context.h"

namespace AppBackup::Concurrency {
namespace {

using error_testing::ChainCodes;

using testing::CountingCallbacks;
using testing::Eventually;
using testing::FinishesWithin;
using testing::Gate;
using testing::MakeTask;
using testing::RecordingObserver;

// Asks for an unbounded queue so that a test can push its whole backlog without meeting a capacity
// limit; fields not set here keep their defaults.
TaskWorkflowSettings Settings(uint32_t workers, bool on_demand) {
  TaskWorkflowSettings settings;
  settings.WorkersCount = workers;
  settings.HireOnDemand = on_demand;
  settings.unbounded = true;
  return settings;
}

// The tasks append to a plain vector without a lock, so the test itself depends on the sequence
// running them one at a time, although eight workers are available.
TEST(SimpleTaskWorkflow, ASequenceRunsItsTasksInOrderOnManyWorkers) {
  constexpr int kTasks = 10000;
  SimpleTaskWorkflow workflow(Settings(8, false));
  workflow.Start();
  std::unique_ptr<TaskSequence> sequence(workflow.CreateSequence(1));
  std::vector<int> order;
  order.reserve(kTasks);
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < kTasks; ++i) {
    sequence->PushTask(MakeTask([&, i] {
      // fetch_add returns the count before the addition, so anything but 0 means another task of
      // the sequence is still between its add and its subtract.
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    }));
  }
  // The hold is released only after the last push: an idle queue without it may shut down and
  // refuse later tasks.
  workflow.ReleaseHold();
  workflow.Stop();
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
  for (int i = 0; i < kTasks; ++i) ASSERT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
}

// The barrier's count starts at 1 for its creator, the two dependencies make it 3, and Schedule
// lowers it to 2. The end of "first" leaves 1, the end of "second" leaves 0, and the barrier
// passes on the only worker before that worker takes "queued".
TEST(SimpleTaskWorkflow, ABarrierPushesItsTaskToTheFrontAfterBothDependencies) {
  SimpleTaskWorkflow workflow(Settings(1, false));
  workflow.Start();
  Gate gate;
  std::vector<std::string> order;
  auto first = MakeTask([&] {
    // Blocks the only worker until the last push is done; otherwise "queued" could run before the
    // barrier has passed.
    gate.Wait();
    order.push_back("first");
  });
  auto second = MakeTask([&] { order.push_back("second"); });
  auto barrier = workflow.CreateBarrier();
  ASSERT_TRUE(barrier->AddDependency(*first));
  ASSERT_TRUE(barrier->AddDependency(*second));
  // The false asks for the front of the queue; with true the target would land behind "queued".
  ASSERT_TRUE(barrier->SetTarget(MakeTask([&] { order.push_back("target"); }), false));
  // Called before either dependency is pushed, so neither can have finished; false only says that
  // the barrier had not already completed.
  EXPECT_FALSE(barrier->Schedule());
  workflow.PushTask(first, true);
  workflow.PushTask(second, true);
  workflow.PushTask(MakeTask([&] { order.push_back("queued"); }), true);
  gate.Open();
  workflow.WaitUntilEmpty();
  workflow.Stop();
  // One worker: "second" runs after "first"; the target then jumps ahead of "queued".
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "target", "queued"}));
}

TEST(SimpleTaskWorkflow, BarrierEdgeCases) {
  SimpleTaskWorkflow workflow(Settings(1, false));
  workflow.Start();
  {
    SCOPED_TRACE("without dependencies Schedule passes at once");
    auto barrier = workflow.CreateBarrier();
    auto observer = std::make_shared<RecordingObserver>();
    barrier->AddObserver(observer);
    // The creator's own count is the only one, so Schedule takes it from 1 to 0 and passes on this
    // thread. With no target to take the observers over, they are told directly.
    EXPECT_FALSE(barrier->Schedule());
    EXPECT_EQ(observer->executed, 1);
    // The barrier is now EXECUTED, and releasing it a second time breaks a precondition, which is
    // reported by an exception.
    EXPECT_THROW(barrier->Schedule(), Common::Error);
  }
  {
    SCOPED_TRACE("a dependency already executed counts down at once");
    auto done = MakeTask([] {});
    // Runs the worker's protocol by hand, which leaves the task EXECUTED without a queue or a
    // worker.
    ASSERT_TRUE(done->BeginRun());
    done->EndRun();
    auto barrier = workflow.CreateBarrier();
    auto observer = std::make_shared<RecordingObserver>();
    barrier->AddObserver(observer);
    // The count goes from 1 to 2, and adding the observer to an EXECUTED task calls back at once,
    // which returns it to 1. Schedule then passes the barrier.
    EXPECT_TRUE(barrier->AddDependency(*done));
    barrier->Schedule();
    EXPECT_EQ(observer->executed, 1);
  }
  {
    SCOPED_TRACE("destroying a created barrier completes its task without running it");
    bool ran = false;
    auto task = MakeTask([&] { ran = true; });
    auto observer = std::make_shared<RecordingObserver>();
    task->AddObserver(observer);
    auto barrier = workflow.CreateBarrier();
    barrier->SetTarget(task, true);
    // Destroying the barrier while it is CREATED completes its target and ends the hold that
    // SetTarget opened on the queue. If that hold stayed open, the Stop below would keep waiting.
    barrier.reset();
    EXPECT_EQ(observer->completed, 1);
    EXPECT_FALSE(ran);
  }
  workflow.Stop();
  {
    SCOPED_TRACE("a barrier whose queue is gone completes its task");
    std::shared_ptr<TaskBarrier> barrier;
    {
      SimpleTaskWorkflow gone(Settings(1, false));
      // The barrier keeps only a weak reference to the queue, so it may outlive the workflow that
      // made it.
      barrier = gone.CreateBarrier();
    }
    auto task = MakeTask([] {});
    auto observer = std::make_shared<RecordingObserver>();
    task->AddObserver(observer);
    barrier->SetTarget(task, true);
    // The barrier passes but finds no queue to push to, so it completes the task instead of
    // leaving its observers waiting for ever.
    barrier->Schedule();
    EXPECT_EQ(observer->completed, 1);
  }
}

// Logs each call as "<name> executed" or "<name> completed".
class LoggingObserver : public TaskObserver {
 public:
  // Keeps a reference to the log, not a copy, so the log must outlive every chain on which this
  // observer is still listed.
  LoggingObserver(std::vector<std::string>& log, std::string name)
      : log_(log), name_(std::move(name)) {}
  void OnExecuted() override { log_.push_back(name_ + " executed"); }
  void OnCompleted() override { log_.push_back(name_ + " completed"); }

 private:
  std::vector<std::string>& log_;
  const std::string name_;
};

// On either path the task's own observers come first and the barrier's follow in the order they
// were added. When the barrier passes, it moves its observers to the task before pushing it; when
// it is dropped, it completes the task first and tells its own afterwards.
TEST(SimpleTaskWorkflow, ABarriersObserversMoveToItsTaskAndAreToldOnceInOrder) {
  for (const bool pass : {true, false}) {
    SCOPED_TRACE(pass ? "the barrier passes and the task runs" : "the barrier is dropped");
    SimpleTaskWorkflow workflow(Settings(1, false));
    workflow.Start();
    // Declared before the task and the barrier, so it is destroyed after them; a chain that dies
    // with observers still listed tells them then.
    std::vector<std::string> log;
    auto observe = [&](TaskObserverChain& chain, const char* name) {
      chain.AddObserver(std::make_shared<LoggingObserver>(log, name));
    };
    auto task = MakeTask([] {});
    observe(*task, "t1");
    observe(*task, "t2");
    auto barrier = workflow.CreateBarrier();
    // Three observers use both the list's in-place slot and its vector, so the transfer has to
    // keep the order across the two.
    for (const char* name : {"b1", "b2", "b3"}) observe(*barrier, name);
    ASSERT_TRUE(barrier->SetTarget(task, true));
    if (pass) {
      EXPECT_FALSE(barrier->Schedule());
    } else {
      barrier.reset();
    }
    workflow.WaitUntilEmpty();
    workflow.Stop();
    const std::string told = pass ? " executed" : " completed";
    std::vector<std::string> expected;
    for (const char* name : {"t1", "t2", "b1", "b2", "b3"}) expected.push_back(name + told);
    EXPECT_EQ(log, expected);
    // A late observer is told at once.
    observe(*task, "late");
    // The task is EXECUTED or COMPLETED by now, so AddObserver calls the observer on this thread
    // instead of storing it.
    EXPECT_EQ(log.back(), "late" + told);
  }
}

TEST(SimpleTaskWorkflow, StopWaitsForATaskABarrierStillHolds) {
  SimpleTaskWorkflow workflow(Settings(1, false));
  workflow.Start();
  // This task is never pushed, so no worker can finish it and the barrier stays closed until the
  // test completes it by hand.
  auto dependency = MakeTask([] {});
  std::atomic<bool> ran{false};
  auto barrier = workflow.CreateBarrier();
  ASSERT_TRUE(barrier->AddDependency(*dependency));
  ASSERT_TRUE(barrier->SetTarget(MakeTask([&] { ran = true; }), true));
  // The count goes from 2 to 1, so the barrier remains SCHEDULED with its target attached, and its
  // hold keeps the queue from shutting down.
  EXPECT_FALSE(barrier->Schedule());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    workflow.Stop();
    stopped = true;
  });
  // Gives the other thread time to enter Stop, so that the check that follows looks at a Stop
  // already waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stopped);
  // Completing the dependency passes the barrier: the target is queued before the hold ends.
  dependency->NotifyObservers();
  stopper.join();
  EXPECT_TRUE(ran);
}

TEST(SimpleTaskWorkflow, OnDemandPoolNeverRunsMoreThanItsMaximum) {
  SimpleTaskWorkflow workflow(Settings(4, true));
  workflow.Start();
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  for (int i = 0; i < 200; ++i) {
    workflow.PushTask(MakeTask([&] {
                        // fetch_add gives the count before this task, so 1 is added to include it:
                        // the third task to overlap sees 2 and records 3.
                        const int now = running.fetch_add(1) + 1;
                        int seen = most.load();
                        // Raises the recorded maximum without a lock. A failed exchange reloads
                        // seen, so the loop ends once this thread has stored its count or another
                        // has stored one at least as high.
                        while (now > seen && !most.compare_exchange_weak(seen, now)) {
                        }
                        // Makes each task last long enough for a backlog to build up, which is
                        // what causes more workers to be hired.
                        std::this_thread::sleep_for(std::chrono::microseconds(300));
                        EXPECT_LE(workflow.TEST_pool().TEST_GetWorkerCount(), 4u);
                        running.fetch_sub(1);
                      }),
                      true);
  }
  workflow.WaitUntilEmpty();
  workflow.Stop();
  EXPECT_LE(most.load(), 4);
  EXPECT_GE(most.load(), 2) << "the backlog hired more than one worker";
}

TEST(SimpleTaskWorkflow, OneOverloadStillHiresOneWorkerAfterManyIdleCycles) {
  constexpr uint32_t kIdleMilliseconds = 20;
  SimpleTaskWorkflow workflow(Settings(2, true), kIdleMilliseconds);
  workflow.Start();
  TaskWorkersPool& pool = workflow.TEST_pool();
  // Each cycle reaches the maximum (the contractor stops listening for overload) and lets the
  // workers leave (it listens again).
  for (int cycle = 0; cycle < 50; ++cycle) {
    // Each cycle has its own gate. Both tasks wait at it, so neither worker can take the second
    // task as well, and two workers are needed.
    Gate gate;
    std::atomic<int> ran{0};
    for (int i = 0; i < 2; ++i) {
      workflow.PushTask(MakeTask([&] {
                          gate.Wait();
                          ++ran;
                        }),
                        true);
    }
    ASSERT_TRUE(Eventually([&] { return pool.TEST_GetWorkerCount() == 2; }));
    gate.Open();
    // The wait for ran protects the locals that the tasks capture; the wait for a count of 0 makes
    // sure that the next cycle starts with no worker left.
    ASSERT_TRUE(Eventually([&] { return ran == 2 && pool.TEST_GetWorkerCount() == 0; }))
        << "cycle " << cycle;
  }
  // The overload of one push is handled on the pushing thread: a listener entry left behind by
  // an earlier cycle would hire a second worker here.
  Gate gate;
  workflow.PushTask(MakeTask([&] { gate.Wait(); }), true);
  // Read without polling because hiring happens inside PushTask; the closed gate keeps that one
  // worker from finishing and leaving before the check.
  EXPECT_EQ(pool.TEST_GetWorkerCount(), 1u);
  // Must come before Stop, which waits for the task that is blocked at the gate.
  gate.Open();
  workflow.Stop();
}

TEST(SimpleTaskWorkflow, TheStopCallbackFiresOncePerRun) {
  SimpleTaskWorkflow workflow(Settings(2, false));
  auto callbacks = std::make_shared<CountingCallbacks>();
  auto registration = workflow.RegisterStoppedCallback(callbacks);
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE(run);
    workflow.Start();
    EXPECT_TRUE(workflow.IsRunning());
    std::atomic<int> done{0};
    // After a stop the hold cannot be reopened on the shut-down queue, so the restarted queue
    // shuts down whenever it runs idle: later pushes may be refused.
    int accepted = 0;
    // PushTask's result adds 1 for an accepted task and 0 for a refused one, so the later check
    // compares against the tasks that really entered the queue.
    for (int i = 0; i < 20; ++i) accepted += workflow.PushTask(MakeTask([&] { ++done; }), true);
    workflow.ReleaseHold();
    // No Stop has been called yet in this run: once the hold is released, the queue shuts down
    // when it runs idle and the pool reports that by itself.
    ASSERT_TRUE(Eventually([&] { return callbacks->stopped == run; }));
    EXPECT_FALSE(workflow.IsRunning()) << "the pool reported its stop";
    // The run is already over, so this call must not fire the callback again; the count is
    // compared with run once more below.
    workflow.Stop();
    EXPECT_EQ(done, accepted);
    EXPECT_EQ(callbacks->stopped, run);
  }
}

// Before the first Start the queue already accepts tasks, but starting it requires that it be
// empty or shut down. The failed start drops the waiting task, reports termination and leaves the
// queue shut down, which is why a second Start succeeds.
TEST(SimpleTaskWorkflow, StartWithTasksAlreadyQueuedFailsAndTerminates) {
  SimpleTaskWorkflow workflow(Settings(2, false));
  auto callbacks = std::make_shared<CountingCallbacks>();
  auto registration = workflow.RegisterTerminationCallback(callbacks);
  bool ran = false;
  auto observer = std::make_shared<RecordingObserver>();
  {
    auto task = MakeTask([&] { ran = true; });
    task->AddObserver(observer);
    // The task is moved into the queue so that the test keeps no reference to it and only the
    // observer shows what became of it.
    ASSERT_TRUE(workflow.PushTask(std::move(task), true));
  }
  try {
    workflow.Start();
    FAIL() << "started";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kExpressionErrorCode);
    const char* expression =
        error.GetRecord()->operations->GetAnsiParameter(error.GetRecord(), "Expression");
    ASSERT_NE(expression, nullptr);
    // Comparing the expression text shows which precondition failed, since the code alone is
    // shared by every failed expression. One queued task makes Data.empty() false, and the queue
    // has not been shut down, so both halves are false.
    EXPECT_STREQ(expression,
                 "((State & SV_SHUTDOWN) != 0) || ((State == SV_RUNNING) && Data.empty())");
  }
  EXPECT_EQ(observer->completed, 1) << "dropped";
  EXPECT_FALSE(ran);
  EXPECT_EQ(callbacks->terminated, 1);
  EXPECT_EQ(workflow.GetTerminationError().GetCode(), kTaskWorkersPoolStoppedErrorCode);
  EXPECT_FALSE(workflow.IsRunning());
  // The failed start left the workflow startable: the stopped queue restarts.
  workflow.Start();
  std::atomic<bool> later{false};
  ASSERT_TRUE(workflow.PushTask(MakeTask([&] { later = true; }), true));
  // Stop lets an accepted task finish, so later can be checked without polling.
  workflow.Stop();
  EXPECT_TRUE(later);
}

// Fails in whatever way the given function throws and keeps the error passed to HandleError. The
// flag selects between swallowing the error there and letting the base class throw it on.
class FailingTask : public Task {
 public:
  explicit FailingTask(std::function<void()> failure, bool handle)
      : failure_(std::move(failure)), handle_(handle) {}
  void Execute() override { failure_(); }
  void HandleError(const Common::Error& error) override {
    // Stored before the base class may throw, so the error is kept on both paths; it is written on
    // a worker and has to be read after a wait.
    handled = error;
    if (!handle_) Task::HandleError(error);
  }
  Common::Error handled;

 private:
  std::function<void()> failure_;
  bool handle_;
};

// Each way of failing is run twice, once with a task that handles its error and once with one that
// lets it escape. Both expect the same chain, the task failure outermost and the cause beneath it:
// a thrown 42 gives kTaskFailedErrorCode followed by 0xf90008.
TEST(SimpleTaskWorkflow, ExecuteFailuresReachHandleErrorAndTheDefaultTerminates) {
  struct Case {
    const char* name;
    std::function<void()> failure;
    uint32_t cause_code;
    std::u16string text;  // of the first line, which a host may show alone
  };
  const Case kCases[] = {
      {"Common::Error",
       [] { throw InitErrorWithMessage(Common::LineTag{}, 0xabc0001, u"The disk is full."); },
       0xabc0001, u"Failed to execute a task. The disk is full."},
      {"std::runtime_error", [] { throw std::runtime_error("disk on fire"); }, 0xf90007, u""},
      {"anything", [] { throw 42; }, 0xf90008, u""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      SimpleTaskWorkflow workflow(Settings(2, true));
      workflow.Start();
      auto handled = std::make_shared<FailingTask>(c.failure, true);
      auto observer = std::make_shared<RecordingObserver>();
      handled->AddObserver(observer);
      workflow.PushTask(handled, true);
      workflow.WaitUntilEmpty();
      EXPECT_EQ(ChainCodes(handled->handled),
                (std::vector<uint32_t>{kTaskFailedErrorCode, c.cause_code}));
      // An empty text in the table means that the wording is not checked for that case.
      if (!c.text.empty()) {
        EXPECT_EQ(handled->handled.GetText(), c.text);
      }
      EXPECT_EQ(observer->executed, 1) << "a handled failure ends the run normally";
      // The error stopped at HandleError, so the workflow keeps no termination error and remains
      // usable.
      EXPECT_FALSE(workflow.GetTerminationError().HasError());
      workflow.Stop();
    }
    {
      SimpleTaskWorkflow workflow(Settings(2, true));
      workflow.Start();
      auto failing = std::make_shared<FailingTask>(c.failure, false);
      workflow.PushTask(failing, true);
      workflow.Stop();  // returns: the termination shut the queue down
      EXPECT_EQ(ChainCodes(workflow.GetTerminationError()),
                (std::vector<uint32_t>{kTaskFailedErrorCode, c.cause_code}));
    }
  }
}

// Observers are told after Execute has returned, so their exceptions do not pass through
// HandleError. They must still end the workflow and leave no task counted as active, or Stop would
// wait for ever.
TEST(SimpleTaskWorkflow, AnExceptionOutsideTheTaskTerminatesTheQueueInsteadOfHanging) {
  class ThrowingObserver : public TaskObserver {
   public:
    void OnExecuted() override { throw std::logic_error("observer broke"); }
    void OnCompleted() override {}
  };
  SimpleTaskWorkflow workflow(Settings(2, false));
  workflow.Start();
  auto task = MakeTask([] {});
  task->AddObserver(std::make_shared<ThrowingObserver>());
  workflow.PushTask(task, true);
  workflow.Stop();
  const Common::Error error = workflow.GetTerminationError();
  // This is the code that a std exception had as a cause in the previous test, here outermost
  // because no task failure wraps it.
  EXPECT_EQ(error.GetCode(), 0xf90007u);
  EXPECT_NE(error.GetText().find(u"observer broke"), std::u16string::npos);
  EXPECT_EQ(workflow.TEST_queue().GetActiveTaskCount(), 0u);
}

TEST(SimpleTaskWorkflow, AWorkerSeesTheDataOnlyCopyOfItsHiringThreadsContext) {
  junova::TestOperationalContext::Values values;
  values.record = {1, 2, 3, 4, 5};
  values.startup = {{"mode", u"backup"}};
  values.user_name = u"alice";
  values.user_id = 1000;
  values.first = 11;
  values.second = 22;
  Async::testing::ValuesContext context(values);
  ASSERT_TRUE(SetOperationalContext(&context, 1));
  // Workers are hired on demand so that the push below, made on this thread, does the hiring and
  // the worker receives a copy of this thread's context.
  TaskWorkflowSettings settings = Settings(1, true);
  settings.environment_accessor = Async::CreateOperationalContextEnvironmentAccessor();
  SimpleTaskWorkflow workflow(settings);
  workflow.Start();
  Core::OperationalContext* seen = nullptr;
  uint64_t first = 0;
  std::u16string user;
  workflow.PushTask(MakeTask([&] {
                      seen = Core::GetOperationalContextAccessor().GetContext();
                      if (seen != nullptr) {
                        // The values are copied out inside the task, while the worker's own
                        // context is the current one.
                        first = seen->GetFirstValue();
                        user = seen->GetUserInfo().name();
                      }
                    }),
                    true);
  workflow.WaitUntilEmpty();
  workflow.Stop();
  ASSERT_NE(seen, nullptr);
  EXPECT_NE(seen, &context) << "a copy, not the host's object";
  EXPECT_NE(dynamic_cast<Core::DataOnlyOperationalContext*>(seen), nullptr);
  EXPECT_EQ(first, 11u);
  EXPECT_EQ(user, u"alice");
  // Giving the worker a copy leaves the hiring thread's own context in place.
  EXPECT_EQ(Core::GetOperationalContextAccessor().GetContext(), &context);
  // Clears the thread's pointer before the local context it refers to is destroyed.
  SetOperationalContext(nullptr, 1);
}

TEST(SimpleTaskWorkflow, AnOnDemandWorkerLeavesWhenIdleAndThePushHiresAgain) {
  SimpleTaskWorkflow workflow(Settings(2, true), 10);
  workflow.Start();
  std::atomic<int> done{0};
  workflow.PushTask(MakeTask([&] { ++done; }), true);
  ASSERT_TRUE(Eventually([&] { return done == 1; }));
  // Waiting until no worker is left is what makes the next push prove a new hire; otherwise the
  // idle worker could simply take the task.
  ASSERT_TRUE(Eventually([&] { return workflow.TEST_pool().TEST_GetWorkerCount() == 0; }));
  workflow.PushTask(MakeTask([&] { ++done; }), true);
  ASSERT_TRUE(Eventually([&] { return done == 2; }));
  workflow.Stop();
}

TEST(SimpleTaskWorkflow, WaitUntilEmptyOnAnIdleQueueReturnsAtOnce) {
  SimpleTaskWorkflow workflow(Settings(1, false));
  // The time limit turns a wait that never returns into a test failure instead of a hung run.
  FinishesWithin(std::chrono::seconds(30), "WaitUntilEmpty before Start",
                 [&] { workflow.WaitUntilEmpty(); });
  workflow.Start();
  FinishesWithin(std::chrono::seconds(30), "WaitUntilEmpty of a started idle workflow",
                 [&] { workflow.WaitUntilEmpty(); });
  workflow.Stop();
}

TEST(DataProcessingEnvironment, BuildsAPoolAndAnUnboundedWorkflowNotYetRunning) {
  TaskWorkflowSettings settings;
  settings.HireOnDemand = true;
  settings.unbounded = false;
  // Asks for a bounded queue with room for one task, so that the five TryPushTask calls below can
  // show that the environment does not apply this limit.
  settings.capacity = 1;
  auto environment = CreateDataProcessingEnvironment(kDefaultPipelineBlockSize, 0, 1, 2, settings);
  EXPECT_EQ(environment.block_size, kDefaultPipelineBlockSize);
  EXPECT_FALSE(environment.block_size_absent);
  ASSERT_TRUE(environment.memory_pool);
  EXPECT_EQ(TEST_GetMemoryPoolFigures(*environment.memory_pool).percentage, 5u);
  ASSERT_TRUE(environment.workflow);
  EXPECT_FALSE(environment.workflow->IsRunning());
  environment.workflow->Start();
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(environment.workflow->TryPushTask(MakeTask([] {}), true)) << "unbounded";
  }
  environment.workflow->Stop();
}

}  // namespace
}  // namespace AppBackup::Concurrency
