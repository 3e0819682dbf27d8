// The task workflow: one task queue and one workers pool joined behind one object. Not running
// when built; Start opens the workflow's own passive hold on the queue and starts the pool; Stop
// ends the hold and blocks until the queued and executing tasks have ended and no barrier holds
// a pending task (unless the queue is terminated). Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "plugin/async/internal/activity_scope.h"
#include "plugin/async/internal/task_queue.h"
#include "plugin/async/internal/task_workers_pool.h"
#include "plugin/async/task_barrier.h"
#include "plugin/async/task_sequence.h"
#include "plugin/async/task_workflow.h"
#include "plugin/foundation/threads/spin_lock.h"

namespace AppBackup::Concurrency {

class SimpleTaskWorkflow : public TaskWorkflow {
 public:
  // idle_milliseconds: how long an on-demand worker waits for a task before it leaves.
  explicit SimpleTaskWorkflow(const TaskWorkflowSettings& settings,
                              uint32_t idle_milliseconds = kDefaultWorkerIdleMilliseconds);
  ~SimpleTaskWorkflow() override;

  bool PushTask(std::shared_ptr<Task> task, bool at_back) override;
  bool ForcePushTask(std::shared_ptr<Task> task, bool at_back) override;
  bool TryPushTask(std::shared_ptr<Task> task, bool at_back) override;
  bool BeginActivity(bool passive) override;
  bool EndActivity(bool passive) override;
  std::shared_ptr<TaskBarrier> CreateBarrier() override;
  // A barrier in memory from `allocator`, whose blocks must outlive it.
  template <class Allocator>
  std::shared_ptr<TaskBarrier> CreateBarrier(const Allocator& allocator) {
    return std::allocate_shared<TaskBarrier>(allocator, std::weak_ptr<TaskConsumer>(queue_));
  }
  TaskSequence* CreateSequence(uint32_t at_back) override;

  // Does nothing while running. A failure of the pool's start is thrown; the workflow is then
  // not running and its queue is terminated.
  void Start() override;
  void Stop() override;
  bool IsRunning() override;
  TaskCallbackRegistration<TaskWorkflowStoppedCallback> RegisterStoppedCallback(
      std::weak_ptr<TaskWorkflowStoppedCallback> callback) override;
  TaskCallbackRegistration<TaskWorkflowTerminationCallback> RegisterTerminationCallback(
      std::weak_ptr<TaskWorkflowTerminationCallback> callback) override;
  void Terminate(const Common::Error& error) override;
  Common::Error GetTerminationError() override;
  void ReleaseHold() override;
  void WaitUntilEmpty() override;

  TaskWorkersPool& TEST_pool() { return *pool_; }
  TaskQueue& TEST_queue() { return *queue_; }

 private:
  class PoolStopCallback;

  void ReplaceHold(std::unique_ptr<ActivityScope> hold);

  std::shared_ptr<TaskQueue> queue_;
  std::shared_ptr<TaskWorkersPool> pool_;
  SpinLock hold_lock_;
  std::unique_ptr<ActivityScope> hold_;  // guarded by hold_lock_; ended outside it
  std::atomic<uint32_t> running_{0};
  std::shared_ptr<PoolStopCallback> stop_callback_;
  TaskCallbackRegistration<TaskWorkflowStoppedCallback> stop_registration_;
};

}  // namespace AppBackup::Concurrency
