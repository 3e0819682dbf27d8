// Decides how many worker threads a task workers pool has: hires them when the pool starts and,
// on demand, whenever the queue reports more queued tasks than idle takers; dismisses them when
// the queue has shut down or, on demand, when they found no task for the idle time-out; waits
// for them when the pool stops; and tells the stop callbacks once per run.
//
// Lock order: pool lock, contractor lock (recursive), queue lock, task and holder spin locks.
// Stop callbacks are never called with the contractor lock held.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "plugin/async/internal/task_queue.h"
#include "plugin/async/internal/task_thread_pool_worker.h"
#include "plugin/async/internal/wait_utility.h"
#include "plugin/async/task_workflow.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/foundation/threads/once_signalling_callback_holder.h"

namespace AppBackup::Concurrency::Detail {

class LaborContractor
    : public TaskQueueOverloadedCallback,
      private OnceSignallingCallbackHolder<TaskWorkflowStoppedCallback,
                                           &TaskWorkflowStoppedCallback::OnTaskWorkflowStopped>,
      public std::enable_shared_from_this<LaborContractor> {
 public:
  LaborContractor(std::shared_ptr<Async::ThreadEnvironment> environment, uint32_t maximum,
                  bool hire_on_demand, std::shared_ptr<TaskQueue> queue,
                  uint32_t idle_milliseconds);
  ~LaborContractor() override;

  void OnTaskQueueOverloaded(uint32_t count) override;
  // Never throws: a failure terminates the queue.
  void HireWorkers(uint32_t new_worker_count);
  // Called by the pool's start, with the pool lock held.
  void StartWork();
  // On the worker's thread: true when the worker is dismissed, false when it got a PendingTask.
  bool TryGetAnotherWork(TaskThreadPoolWorker& worker);
  // Stops hiring and returns when no worker thread runs any more. The caller shuts or
  // terminates the queue first.
  void StopAndWait();
  void OnQueueShutDown();
  TaskCallbackRegistration<TaskWorkflowStoppedCallback> RegisterStoppedCallback(
      std::weak_ptr<TaskWorkflowStoppedCallback> callback);

  std::size_t GetWorkerCount();  // for tests

 private:
  using StopHolder =
      OnceSignallingCallbackHolder<TaskWorkflowStoppedCallback,
                                   &TaskWorkflowStoppedCallback::OnTaskWorkflowStopped>;

  void ListenForOverload();
  void StopListening();
  // Lock held once on entry; released on return.
  bool DiscardWorker(TaskThreadPoolWorker& worker);
  void ReapDismissedWorkers();
  void SignalStopped() { StopHolder::NotifyAll(); }

  Mutex lock_;
  WaitUtility leave_gate_;
  bool Stopped = true;  // guarded by lock_, as is everything below
  const std::shared_ptr<Async::ThreadEnvironment> environment_;
  const uint32_t maximum_;
  const bool HireOnDemand;
  const std::shared_ptr<TaskQueue> Queue;
  const uint32_t idle_milliseconds_;
  std::list<std::shared_ptr<TaskThreadPoolWorker>> Workers;
  std::list<std::shared_ptr<TaskThreadPoolWorker>> dismissed_;
  TaskCallbackRegistration<TaskQueueOverloadedCallback> overload_registration_;
  bool listening_ = false;
};

}  // namespace AppBackup::Concurrency::Detail
