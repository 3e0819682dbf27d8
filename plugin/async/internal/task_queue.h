// The task queue: a blocking deque of shared tasks with a capacity, from which the workers of a
// pool take tasks. It counts the tasks being executed and the open activities of its producers,
// signals when it has become empty, shuts itself down when it has become idle, and can be
// terminated with an error that it passes to its termination callbacks.
//
// A queue stays open only while some activity is open on it; when the last one ends on an empty
// queue, the queue shuts down and refuses pushes until its pool restarts it.
// Thread-safety: any number of producers and consumers; callbacks run with no lock held.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "platform/hostcommon/error.h"
#include "plugin/async/internal/async_deque.h"
#include "plugin/async/task.h"
#include "plugin/foundation/threads/callback_holder.h"
#include "plugin/foundation/threads/once_signalling_callback_holder.h"

namespace AppBackup::Concurrency {

class TaskWorkflowTerminationCallback {
 public:
  virtual void OnTaskWorkflowTerminated(Common::Error error) = 0;
  virtual ~TaskWorkflowTerminationCallback() = default;
};

class TaskQueueShutdownCallback {
 public:
  virtual void OnTaskQueueShutDown(Common::Error error) = 0;
  virtual ~TaskQueueShutdownCallback() = default;
};

class TaskQueueOverloadedCallback {
 public:
  virtual void OnTaskQueueOverloaded(uint32_t count) = 0;
  virtual ~TaskQueueOverloadedCallback() = default;
};

class TaskQueueEmptyCallback {
 public:
  virtual void OnTaskQueueEmpty() = 0;
  virtual ~TaskQueueEmptyCallback() = default;
};

template <class Callback>
using TaskCallbackRegistration = Registration<std::weak_ptr<Callback>, SpinLock>;

// Always inherited as a virtual base.
class TaskWorkflowTermination {
 public:
  // Told at once when the workflow has already been terminated.
  virtual TaskCallbackRegistration<TaskWorkflowTerminationCallback> RegisterTerminationCallback(
      std::weak_ptr<TaskWorkflowTerminationCallback> callback) = 0;
  // `error` must carry a code.
  virtual void Terminate(const Common::Error& error) = 0;
  // The stored termination error; the empty error while running.
  virtual Common::Error GetTerminationError() = 0;
  virtual ~TaskWorkflowTermination() = default;
};

class TaskConsumerBase {
 public:
  // Posts a task at the back (or the front); waits for room below the capacity. False when the
  // queue is shutting down or shut down.
  virtual bool PushTask(std::shared_ptr<Task> task, bool at_back) = 0;
  // The same, above the capacity.
  virtual bool ForcePushTask(std::shared_ptr<Task> task, bool at_back) = 0;
  // The same without waiting: also false when the queue is full.
  virtual bool TryPushTask(std::shared_ptr<Task> task, bool at_back) = 0;
  // Opens an activity that keeps the queue from shutting down; false when it has shut down.
  virtual bool BeginActivity(bool passive) = 0;
  // Ends one; false when the queue has shut down (possibly through this call).
  virtual bool EndActivity(bool passive) = 0;
  virtual ~TaskConsumerBase() = default;
};

class TaskConsumer : public TaskConsumerBase, public virtual TaskWorkflowTermination {};

// One take of a task from the queue and the run that follows it.
struct WorkItem {
  using Entry = std::list<std::weak_ptr<Task>>::iterator;

  bool pending = false;  // taken, run not yet reported to the queue
  bool result = false;   // the queue's answer to the report: continue taking
  std::shared_ptr<Task> task;
  Entry entry{};
  bool has_entry = false;
  uint64_t generation = 0;  // of the queue's ActiveTasks list the entry lies in
};

class TaskQueue
    : public TaskConsumer,
      private Deque<std::shared_ptr<Task>>,
      private OnceSignallingCallbackHolder<
          TaskWorkflowTerminationCallback,
          &TaskWorkflowTerminationCallback::OnTaskWorkflowTerminated>,
      private OnceSignallingCallbackHolder<TaskQueueShutdownCallback,
                                           &TaskQueueShutdownCallback::OnTaskQueueShutDown>,
      private CallbackHolder<TaskQueueOverloadedCallback,
                             &TaskQueueOverloadedCallback::OnTaskQueueOverloaded>,
      private OnceSignallingCallbackHolder<TaskQueueEmptyCallback,
                                           &TaskQueueEmptyCallback::OnTaskQueueEmpty> {
 public:
  using Deque::kUnbounded;

  // capacity: kUnbounded (all ones) for no limit. Signals empty at once.
  explicit TaskQueue(uint32_t capacity);
  ~TaskQueue() override;

  bool PushTask(std::shared_ptr<Task> task, bool at_back) override;
  bool ForcePushTask(std::shared_ptr<Task> task, bool at_back) override;
  bool TryPushTask(std::shared_ptr<Task> task, bool at_back) override;
  bool BeginActivity(bool passive) override;
  bool EndActivity(bool passive) override;

  // Drops the queued tasks, completes the tasks being executed, shuts down and tells the
  // termination callbacks, unless the queue had already shut down.
  void Terminate(const Common::Error& error) override;
  Common::Error GetTerminationError() override;
  TaskCallbackRegistration<TaskWorkflowTerminationCallback> RegisterTerminationCallback(
      std::weak_ptr<TaskWorkflowTerminationCallback> callback) override;

  TaskCallbackRegistration<TaskQueueShutdownCallback> RegisterShutdownCallback(
      std::weak_ptr<TaskQueueShutdownCallback> callback);
  TaskCallbackRegistration<TaskQueueOverloadedCallback> RegisterOverloadedCallback(
      std::weak_ptr<TaskQueueOverloadedCallback> callback);
  // Told at once while the queue is idle-empty.
  TaskCallbackRegistration<TaskQueueEmptyCallback> RegisterEmptyCallback(
      std::weak_ptr<TaskQueueEmptyCallback> callback);

  // The pool's side.
  // Makes a shut-down queue (or an empty running one) run again and re-arms the termination and
  // shutdown signals.
  void Restart();
  // Takes the front task into `item` (Take of a worker): waits up to `milliseconds`
  // (kInfiniteWait: no limit). A task already completed is dropped but still counted, so every
  // take that leaves `item` pending is matched by one FinishTaskRun.
  void TakeTask(WorkItem& item, uint32_t milliseconds);
  // Reports the end of a run; false once the queue has shut down.
  bool FinishTaskRun(WorkItem& item);
  // True (after completing the shutdown) when the queue is shutting down or shut down.
  bool CompleteShutdownIfStopping();
  // Queued tasks beyond the waiting takers, or 0 when stopping.
  uint32_t GetBacklogOverload();

  // For tests.
  uint32_t GetActiveTaskCount() const;
  std::size_t GetQueuedCount() const { return Size(); }

 private:
  using TerminationHolder =
      OnceSignallingCallbackHolder<TaskWorkflowTerminationCallback,
                                   &TaskWorkflowTerminationCallback::OnTaskWorkflowTerminated>;
  using ShutdownHolder =
      OnceSignallingCallbackHolder<TaskQueueShutdownCallback,
                                   &TaskQueueShutdownCallback::OnTaskQueueShutDown>;
  using OverloadHolder = CallbackHolder<TaskQueueOverloadedCallback,
                                        &TaskQueueOverloadedCallback::OnTaskQueueOverloaded>;
  using EmptyHolder = OnceSignallingCallbackHolder<TaskQueueEmptyCallback,
                                                   &TaskQueueEmptyCallback::OnTaskQueueEmpty>;

  bool Post(std::shared_ptr<Task> task, bool at_back, uint32_t options);
  bool IsIdleEmptyLocked() const { return Data.empty() && ActiveTaskCount == PassiveActivityCount; }
  // The end of an activity or a run, lock held; the lock is released on return. Signals empty
  // and, when the queue shut down, shutdown.
  bool EndActivityLocked(bool passive);

  uint32_t ActiveTaskCount = 0;                // guarded by the deque's lock
  uint32_t PassiveActivityCount = 0;           // guarded by the deque's lock
  std::list<std::weak_ptr<Task>> ActiveTasks;  // guarded by the deque's lock
  uint64_t active_generation_ = 0;             // counts the terminations that took ActiveTasks away
};

}  // namespace AppBackup::Concurrency
