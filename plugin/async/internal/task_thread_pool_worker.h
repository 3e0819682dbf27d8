// One worker thread of a task workers pool: takes tasks from the pool's queue and runs them, and
// whenever its run of tasks ends asks the labor contractor whether it may go on. Owned through
// shared references held by the contractor; destruction waits for the thread.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/async/internal/task_queue.h"
#include "plugin/async/thread_environment.h"
#include "plugin/foundation/threads/thread_accessor.h"

namespace AppBackup::Concurrency::Detail {

class LaborContractor;

// Runs a taken task as every worker does: BeginRun, Execute, a failure of Execute handed to the
// task's HandleError (as 0x15D0323 over what was thrown), EndRun. What HandleError throws escapes,
// and should end the work of the task's queue.
void RunTakenTask(Task& task);
// Inside a catch: the error a failed Execute hands to HandleError, 0x15D0323 over what was thrown.
Common::Error ExecuteFailure();

class TaskThreadPoolWorker {
 public:
  // Starts the thread. idle_milliseconds: how long a take may wait (kInfiniteWait: no limit).
  TaskThreadPoolWorker(std::weak_ptr<LaborContractor> contractor, std::shared_ptr<TaskQueue> queue,
                       uint32_t idle_milliseconds,
                       std::shared_ptr<Async::ThreadEnvironment> environment);
  ~TaskThreadPoolWorker();
  TaskThreadPoolWorker(const TaskThreadPoolWorker&) = delete;
  TaskThreadPoolWorker& operator=(const TaskThreadPoolWorker&) = delete;

  Common::ThreadAccessor& thread() { return *thread_; }
  TaskQueue& queue() { return *Queue; }

  // Filled only by the contractor, on the worker's own thread.
  std::unique_ptr<WorkItem> PendingTask;

 private:
  static std::int32_t ThreadMain(void* worker);
  void Run();
  // Runs the item's task; true when the queue wants more. An error escaping the task's own
  // handling terminates the queue and leaves the item pending.
  bool RunWorkItem(WorkItem& item);
  void FinishIfPending(WorkItem& item);

  const std::weak_ptr<LaborContractor> contractor_;
  const std::shared_ptr<TaskQueue> Queue;
  const uint32_t idle_milliseconds_;
  std::unique_ptr<Common::ThreadAccessor> thread_;
};

}  // namespace AppBackup::Concurrency::Detail
