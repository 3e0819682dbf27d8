// Task workflows: a task queue and a workers pool behind one object that can be started,
// stopped, terminated with an error and waited on until empty, and that hands out barriers and
// sequences for ordering tasks. All operations are thread-safe.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/async/internal/task_queue.h"
#include "plugin/async/thread_environment.h"
#include "plugin/foundation/errors/optional.h"

namespace AppBackup::Concurrency {

class TaskBarrier;
class TaskSequence;

class TaskWorkflowStoppedCallback {
 public:
  virtual void OnTaskWorkflowStopped() = 0;
  virtual ~TaskWorkflowStoppedCallback() = default;
};

class TaskWorkflowControlBase {
 public:
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsRunning() = 0;
  // Told once per run when the workflow stops; at once when it has stopped already.
  virtual TaskCallbackRegistration<TaskWorkflowStoppedCallback> RegisterStoppedCallback(
      std::weak_ptr<TaskWorkflowStoppedCallback> callback) = 0;
  virtual ~TaskWorkflowControlBase() = default;
};

class TaskWorkflowControl : public TaskWorkflowControlBase, public virtual TaskWorkflowTermination {
 public:
  // Lets the queue shut down once nothing is queued, executing or held.
  virtual void ReleaseHold() = 0;
  // Returns once the queue has signalled that it is empty; no time-out.
  virtual void WaitUntilEmpty() = 0;
};

class TaskWorkflow : public TaskConsumer, public TaskWorkflowControl {
 public:
  virtual std::shared_ptr<TaskBarrier> CreateBarrier() = 0;
  // `at_back` is the at-back flag of every task pushed through the sequence. The caller owns the
  // sequence.
  virtual TaskSequence* CreateSequence(uint32_t at_back) = 0;
};

// Configuration of a workflow, copied by value.
struct TaskWorkflowSettings {
  // Captured when the pool is built and installed on every worker; empty: each worker carries
  // the environment of the thread that hires it.
  std::shared_ptr<Async::ThreadEnvironmentAccessor> environment_accessor;
  // Null: max(2, online processors).
  Core::Optional<uint32_t> WorkersCount;
  bool reserved = false;  // read by neither the workflow nor the pool
  // Hire workers on overload and let them leave after an idle time-out, instead of all at start.
  bool HireOnDemand = false;
  bool unbounded = false;
  uint32_t capacity = 0;  // when not unbounded
};

}  // namespace AppBackup::Concurrency
