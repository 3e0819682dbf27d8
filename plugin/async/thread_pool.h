// Runs thread tasks, each on a thread of its own, and delivers each run's end to the caller's
// handler under the thread environment that was current when the caller asked. Runs are kept in
// a job registry, so they can be cancelled and the pool shut down. No limit, no queue: every
// Perform starts its thread at once (the core pool reuses finished threads).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "plugin/async/internal/job.h"
#include "plugin/async/internal/job_registry.h"
#include "plugin/async/internal/stack.h"
#include "plugin/async/internal/task_execution_job.h"
#include "plugin/async/thread_environment.h"

namespace Async::Detail {

// What a run's completion needs: the caller's handler (kept alive by the caller until it has
// been called) and the environment to deliver it under.
struct CompletionRecord {
  ActionHandler* handler;
  ThreadEnvironmentAccessor* accessor;
  std::shared_ptr<ThreadEnvironment> environment;
};

class ThreadPool {
 public:
  ThreadPool(SystemThreadPool& system_pool, ThreadEnvironmentAccessor& accessor,
             StackService& stack_service, ServiceEventsDispatcher& dispatcher);
  // The pool must have been shut down.
  ~ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The task runs under the calling thread's environment.
  std::shared_ptr<Job> Perform(std::shared_ptr<ThreadTask> task, ActionHandler& handler);
  // The task runs under `environment`; the completion comes under the caller's.
  std::shared_ptr<Job> Perform(std::shared_ptr<ThreadTask> task,
                               std::shared_ptr<ThreadEnvironment> environment,
                               ActionHandler& handler);
  // An action that performs the task in this pool when it is performed.
  std::unique_ptr<Action> MakePerformAction(std::shared_ptr<ThreadTask> task,
                                            std::shared_ptr<ThreadEnvironment> environment);
  // Hard shutdown of the runs.
  std::shared_ptr<Job> Shutdown(ActionHandler& handler);

  int32_t TEST_GetPeak() const { return peak_.load(); }

 private:
  class ConcurrencyTracker;

  SystemThreadPool& system_pool_;
  CommonDescriptiveEntity description_;
  JobRegistry<CompletionRecord> registry_;
  ThreadEnvironmentAccessor& accessor_;
  StackService& stack_service_;
  ServiceEventsDispatcher& dispatcher_;
  std::atomic<int32_t> running_{0};
  std::atomic<int32_t> peak_{0};
  // Orders the peak reports: two tasks that raise the peak at once must not report it falling.
  std::mutex peak_mutex_;
};

}  // namespace Async::Detail
