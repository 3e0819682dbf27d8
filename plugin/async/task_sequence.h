// Tasks pushed through one sequence are queued strictly one after another, in push order: task N
// waits behind a barrier that passes only once task N-1 has been executed or completed. Made by
// a workflow's CreateSequence; used by one producer at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/async/internal/task_queue.h"
#include "plugin/async/task.h"
#include "plugin/async/task_barrier.h"

namespace AppBackup::Concurrency {

class TaskSequence {
 public:
  // at_back: the at-back flag of every task pushed through the sequence.
  TaskSequence(std::weak_ptr<TaskConsumer> queue, uint32_t at_back);

  // Attaches the task to the current barrier and returns that barrier, not yet scheduled.
  std::shared_ptr<TaskBarrier> RegisterTask(std::shared_ptr<Task> task, bool at_back);
  // Queues the task after the ones pushed before it. Throws the workflow's termination error,
  // or "Canceled." (0x4000f), when the sequence can no longer run it.
  void PushTask(std::shared_ptr<Task> task);

 private:
  [[noreturn]] void ThrowSequenceError(const Common::LineTag& site);

  const std::weak_ptr<TaskConsumer> queue_;
  const uint32_t at_back_;
  std::shared_ptr<TaskBarrier> current_;
};

}  // namespace AppBackup::Concurrency
