// Runs the tasks of one task queue on worker threads: starts the queue and its workers, waits
// for them to stop, tells whether it is running and hands out stop notifications. How many
// workers exist is its labor contractor's business. Must be owned through a shared reference.
// Start, Stop and IsRunning are serialised; Stop blocks until the queue has shut down and every
// worker thread has left.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/async/internal/task_queue.h"
#include "plugin/async/task_workflow.h"
#include "plugin/foundation/threads/event.h"
#include "plugin/foundation/threads/mutex.h"

namespace AppBackup::Concurrency {

namespace Detail {
class LaborContractor;
}  // namespace Detail

inline constexpr uint32_t kTaskWorkersPoolStoppedErrorCode = 0x15D0321;
inline constexpr uint32_t kTaskFailedErrorCode = 0x15D0323;
inline constexpr uint32_t kDefaultWorkerIdleMilliseconds = 10000;

class TaskWorkersPool : public TaskWorkflowControlBase,
                        public TaskQueueShutdownCallback,
                        public std::enable_shared_from_this<TaskWorkersPool> {
 public:
  // idle_milliseconds: how long an on-demand worker waits for a task before it leaves.
  TaskWorkersPool(std::shared_ptr<TaskQueue> queue, const TaskWorkflowSettings& settings,
                  uint32_t idle_milliseconds = kDefaultWorkerIdleMilliseconds);
  ~TaskWorkersPool() override;

  // Restarts the queue and hires; a failure terminates the queue with 0x15D0321 and is thrown.
  // Does nothing while running or until a shut-down queue has been stopped.
  void Start() override;
  // Waits until the queue has shut down, then until every worker has left. Never shuts the
  // queue down itself.
  void Stop() override;
  bool IsRunning() override;
  TaskCallbackRegistration<TaskWorkflowStoppedCallback> RegisterStoppedCallback(
      std::weak_ptr<TaskWorkflowStoppedCallback> callback) override;

  void OnTaskQueueShutDown(Common::Error error) override;

  std::size_t TEST_GetWorkerCount();

 private:
  void DoStart();

  const std::shared_ptr<TaskQueue> Queue;
  std::shared_ptr<Detail::LaborContractor> contractor_;
  TaskCallbackRegistration<TaskQueueShutdownCallback> shutdown_registration_;  // guarded by lock_
  bool started_ = false;  // guarded by lock_: the registration is held
  Mutex lock_;
  Event stopped_;  // manual reset; set while not running
};

}  // namespace AppBackup::Concurrency
