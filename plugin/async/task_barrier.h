// A barrier holds back one task (or a follow-on barrier) until every task or barrier it depends
// on has been executed or completed, then pushes the task to the front or back of the queue.
// While a task is attached, the barrier keeps the queue from shutting down. Its own observers
// are told exactly once: through the task or barrier that took them over, or directly.
//
// States: CREATED (dependencies and target may be set) -> SCHEDULED (Schedule) -> EXECUTED
// (passed); COMPLETED from CREATED or SCHEDULED. Thread-safe; observers and targets are called
// with no barrier lock held.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/async/internal/task_queue.h"
#include "plugin/async/task.h"

namespace AppBackup::Concurrency {

class TaskBarrier : public TaskObserverChain,
                    public TaskObserver,
                    public std::enable_shared_from_this<TaskBarrier> {
 public:
  explicit TaskBarrier(std::weak_ptr<TaskConsumer> queue) : queue_(std::move(queue)) {}
  // Completes a barrier still CREATED or SCHEDULED.
  ~TaskBarrier() override;

  // Completes the barrier without passing: its target is completed, never run.
  void NotifyObservers() override;
  // One dependency is done.
  void ReleaseDependency();
  void OnExecuted() override { ReleaseDependency(); }
  void OnCompleted() override { ReleaseDependency(); }

  // The barrier waits for `chain` too. False when the barrier has completed.
  bool AddDependency(TaskObserverChain& chain);
  // The task released when the barrier passes (null: none). False when the barrier has
  // completed; the task is then completed at once.
  bool SetTarget(std::shared_ptr<Task> task, bool at_back);
  // A barrier released instead; it takes over this one's observers when this one passes.
  void SetTarget(std::shared_ptr<TaskBarrier> barrier);
  // The creator's release. True when the barrier had already completed.
  bool Schedule();

 private:
  // Lock held on entry; released on return.
  void PassLocked();
  // The hold on the queue while a task is attached: opened under the lock, ended outside it.
  // Kept as a flag rather than an ActivityScope of its own, which would cost every barrier an
  // allocation.
  bool OpenHold();
  void EndHold(bool held);

  const std::weak_ptr<TaskConsumer> queue_;
  bool at_back_ = false;  // guarded by lock_, as is everything below
  std::shared_ptr<Task> target_task_;
  std::shared_ptr<TaskBarrier> target_barrier_;
  bool holding_ = false;           // a non-passive activity on the queue, while a task is attached
  uint32_t DependenciesCount = 1;  // the creator's own, released by Schedule
};

}  // namespace AppBackup::Concurrency
