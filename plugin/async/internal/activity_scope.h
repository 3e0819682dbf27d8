// An activity held open on a task consumer: the queue cannot shut down while it is open. Ends
// (EndActivity with the same passive flag) when destroyed or ended early.
#pragma once

#include <memory>

#include "plugin/async/internal/task_queue.h"

namespace AppBackup::Concurrency {

class ActivityScope {
 public:
  // Opens it on `consumer`; stays not open when the consumer refuses (it has shut down).
  ActivityScope(TaskConsumer* consumer, bool passive);
  ActivityScope(std::weak_ptr<TaskConsumer> consumer, bool passive);
  ~ActivityScope() { End(); }
  ActivityScope(const ActivityScope&) = delete;
  ActivityScope& operator=(const ActivityScope&) = delete;

  void End();
  bool is_open() const { return open_; }

 private:
  TaskConsumer* consumer_;
  std::weak_ptr<TaskConsumer> weak_consumer_;  // used when consumer_ is null
  const bool passive_;
  bool open_ = false;
  bool result_ = false;
};

}  // namespace AppBackup::Concurrency
