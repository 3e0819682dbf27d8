/*
 * Runs tasks on real threads and checks which environment the task and its completion see, how
 * cancellation and thrown failures arrive, and how the peak count behaves. A thread-local string
 * plays the part of the environment, so a test can read what is installed on the current thread.
 * The gated system pool can hold new threads back, which lets a test act between Perform and the
 * run itself. The fixture ties these together and shuts the pool down before its members are
 * destroyed.
 */
#include "plugin/async/thread_pool.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

#include "plugin/async/action_adaptor.h"
#include "plugin/async/internal/async_errors.h"
#include "plugin/async/testing/job_fixtures.h"
#include "plugin/async/waiting_handler.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/threads/event.h"

namespace Async {
namespace {

using testing::RecordingHandler;

// Each thread starts with "none", so a worker shows another name only while an environment is
// applied to it.
thread_local std::string current_environment = "none";

class NamedEnvironment : public ThreadEnvironment {
 public:
  explicit NamedEnvironment(std::string name) : name_(std::move(name)) {}
  void Apply() override { current_environment = name_; }
  void Clear() override { current_environment = "none"; }
  void Restore() override { current_environment = name_; }
  std::shared_ptr<ThreadEnvironment> Clone() override {
    return std::make_shared<NamedEnvironment>(name_);
  }

 private:
  std::string name_;
};

class CurrentEnvironmentAccessor : public ThreadEnvironmentAccessor {
 public:
  std::shared_ptr<ThreadEnvironment> Capture() override {
    // Reads the string of the thread that calls Capture, so it must be called on the thread whose
    // environment is wanted.
    return std::make_shared<NamedEnvironment>(current_environment);
  }
};

// Lets a test hold every new thread back until it opens the gate.
class GatedSystemPool : public SystemThreadPool {
 public:
  // The gate starts open, so tests that do not call Close are not delayed. It is a manual-reset
  // event: one Open lets all held threads through, and later ones too.
  GatedSystemPool() { InitEvent(gate_, true, true); }
  ~GatedSystemPool() override {
    // The order matters: threads still held at the gate would keep WaitForThreads from returning,
    // and the event may be destroyed only when no thread can be waiting on it.
    Open();
    WaitForThreads();
    DestroyEvent(gate_);
  }
  void Close() { ResetEvent(gate_); }
  void Open() { SetEvent(gate_); }
  std::unique_ptr<Common::ThreadAccessor> StartThread(Common::ThreadFunction function,
                                                      void* argument) override {
    // Allocated on the heap because this call can return before the new thread has read the
    // arguments; Run takes over ownership.
    auto* start = new Start{function, argument, &gate_};
    return SystemThreadPool::StartThread(Run, start);
  }

 private:
  struct Start {
    Common::ThreadFunction function;
    void* argument;
    Event* gate;
  };
  static std::int32_t Run(void* raw) {
    std::unique_ptr<Start> start(static_cast<Start*>(raw));
    WaitEventInfinite(*start->gate);
    return start->function(start->argument);
  }
  Event gate_;
};

class FunctionTask : public ThreadTask {
 public:
  explicit FunctionTask(std::function<void()> work) : work_(std::move(work)) {}
  void Execute() override { work_(); }
  void Cancel() override { ++cancels; }
  // Atomic because a cancel may come from a different thread than the one that reads the count.
  std::atomic<int> cancels{0};

 private:
  std::function<void()> work_;
};

// The pool keeps references to the other members, so it is declared last: it is built after them
// and destroyed before them.
struct PoolFixture {
  PoolFixture() {
    auto accessor = std::make_unique<CurrentEnvironmentAccessor>();
    // The pool already refers to the registry at this point, so an accessor added now is still
    // found by later captures.
    accessors.Register(std::move(accessor));
  }
  ~PoolFixture() {
    Detail::ActionAdaptor shutdown([this](ActionHandler& h) { return pool.Shutdown(h); });
    // Blocks until the shutdown has completed, since the pool must be shut down before it is
    // destroyed. The gate is opened afterwards for threads that a test has left waiting.
    EXPECT_FALSE(PerformAndWait(shutdown).HasError());
    system.Open();
  }
  GatedSystemPool system;
  Detail::CompositeThreadEnvironmentRegistry accessors;
  StackService stacks;
  Detail::ServiceEventsDispatcher dispatcher;
  Detail::ThreadPool pool{system, accessors, stacks, dispatcher};
};

TEST(ThreadPool, TaskRunsUnderTheGivenEnvironmentAndCompletionUnderTheCallers) {
  PoolFixture f;
  current_environment = "caller";
  std::string task_saw;
  auto task = std::make_shared<FunctionTask>([&] { task_saw = current_environment; });
  std::string completion_saw;
  class Handler : public RecordingHandler {
   public:
    explicit Handler(std::string& saw) : saw_(saw) {}
    void Completed(const Common::Error& error) override {
      // Read before the base class records the completion, so the waiting test finds the string
      // already written.
      saw_ = current_environment;
      RecordingHandler::Completed(error);
    }

   private:
    std::string& saw_;
  } handler(completion_saw);
  // The task's environment is a composite of the named one.
  auto given = std::make_shared<Detail::CompositeThreadEnvironment>(
      std::vector<std::shared_ptr<ThreadEnvironment>>{std::make_shared<NamedEnvironment>("given")});
  f.pool.Perform(task, given, handler);
  ASSERT_TRUE(handler.Wait());
  EXPECT_EQ(task_saw, "given");
  EXPECT_EQ(completion_saw, "caller");
  EXPECT_FALSE(handler.error().HasError());
  // Tests share this thread, so the name must not carry over into the next one.
  current_environment = "none";
}

TEST(ThreadPool, CancelBeforeTheRunCompletesCanceledAndFreesTheJob) {
  PoolFixture f;
  // With the gate closed, the thread started by Perform cannot reach the task before Cancel is
  // called.
  f.system.Close();
  bool executed = false;
  auto task = std::make_shared<FunctionTask>([&] { executed = true; });
  // A weak pointer observes the task without keeping it alive. The test's own share is moved into
  // Perform, so expiry means that the job side has let go.
  std::weak_ptr<ThreadTask> watch = task;
  RecordingHandler handler;
  auto job = f.pool.Perform(std::move(task), handler);
  job->Cancel();
  ASSERT_TRUE(handler.Wait());
  EXPECT_TRUE(ChainHasCode(handler.error(), kCanceledErrorCode));
  // The test's share of the job would otherwise keep the task alive and the watch would not
  // expire.
  job.reset();
  f.system.Open();
  // The thread finds the run cancelled and lets the job (and with it the task) go.
  for (int i = 0; i < 1000 && !watch.expired(); ++i) {
    // Polls for about two seconds at most (1000 times 2 ms), because the release happens on the
    // worker with nothing to wait on.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(executed);
}

TEST(ThreadPool, FailingTasksAreDeliveredAsErrors) {
  struct Case {
    const char* name;
    std::function<void()> failure;
    std::vector<uint32_t> tail;  // after 0xf9000b
  };
  // Only a thrown Common::Error adds its own code behind the execution error. A standard exception
  // and a thrown int leave that wrapper alone.
  const Case kCases[] = {
      {"Common::Error",
       [] { throw InitError(Common::LineTag{}, 0x1230006); },
       {kWorkExecutionErrorCode, 0x1230006}},
      {"std::logic_error", [] { throw std::logic_error("bad logic"); }, {kWorkExecutionErrorCode}},
      {"anything", [] { throw 7; }, {kWorkExecutionErrorCode}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    PoolFixture f;
    RecordingHandler handler;
    f.pool.Perform(std::make_shared<FunctionTask>(c.failure), handler);
    ASSERT_TRUE(handler.Wait());
    std::vector<uint32_t> codes = handler.codes();
    // Described by the pool (0xf90004) unless the completion beat Perform's return.
    if (!codes.empty() && codes.front() == kDescribedErrorCode) codes.erase(codes.begin());
    EXPECT_EQ(codes, c.tail);
  }
}

TEST(ThreadPool, ConcurrencyIsTrackedOnlyWithObservers) {
  class PeakObserver : public ServiceObserver {
   public:
    void OnServiceEvent(int32_t) override {}
    void OnPeakConcurrency(int32_t count) override {
      std::lock_guard guard(mutex);
      peaks.push_back(count);
    }
    std::mutex mutex;
    std::vector<int32_t> peaks;
  };
  PoolFixture f;
  auto observer = std::make_shared<PeakObserver>();
  // Registered before the first Perform, because the pool decides at each call whether to count
  // that task.
  f.dispatcher.RegisterObserver(observer.get(), observer);
  std::atomic<int> started{0};
  Event release;
  // Manual-reset and initially unset, so a single SetEvent releases all three tasks.
  InitEvent(release, true, false);
  std::vector<std::unique_ptr<RecordingHandler>> handlers;
  // Each task counts itself and then blocks. Once started reaches 3, all three are inside Execute
  // together, so the peak is exactly 3 and does not depend on timing.
  for (int i = 0; i < 3; ++i) {
    handlers.push_back(std::make_unique<RecordingHandler>());
    f.pool.Perform(std::make_shared<FunctionTask>([&] {
                     ++started;
                     WaitEventInfinite(release);
                   }),
                   *handlers.back());
  }
  while (started < 3) std::this_thread::yield();
  SetEvent(release);
  for (auto& handler : handlers) ASSERT_TRUE(handler->Wait());
  EXPECT_EQ(f.pool.TEST_GetPeak(), 3);
  RecordingHandler fourth;
  // The others have finished, so this task counts 1, which is not above 3: no new report is made
  // and the peak stays.
  f.pool.Perform(std::make_shared<FunctionTask>([] {}), fourth);
  ASSERT_TRUE(fourth.Wait());
  {
    std::lock_guard guard(observer->mutex);
    EXPECT_EQ(observer->peaks.back(), 3);
  }
  EXPECT_EQ(f.pool.TEST_GetPeak(), 3);
  DestroyEvent(release);
}

}  // namespace
}  // namespace Async
