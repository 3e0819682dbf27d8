#include "plugin/async/internal/task_queue.h"

#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/trace.h"

namespace AppBackup::Concurrency {

namespace {

constexpr uint64_t kQueueSiteConstant = 0x6B0E4D2A7C913F58;
constexpr uint64_t kDequeSiteConstant = Detail::kDequeSiteConstant;

}  // namespace

TaskQueue::TaskQueue(uint32_t capacity) : Deque(capacity) { EmptyHolder::NotifyAll(); }

TaskQueue::~TaskQueue() {
  if (ActiveTaskCount != 0) {
    TraceErrorAsDebug(MakeExpressionError(TARVO_ERROR_SITE_AT(kQueueSiteConstant, "~TaskQueue", 61),
                                          "!ActiveTaskCount"));
  }
  if (!ActiveTasks.empty()) {
    TraceErrorAsDebug(MakeExpressionError(TARVO_ERROR_SITE_AT(kQueueSiteConstant, "~TaskQueue", 62),
                                          "ActiveTasks.empty()"));
  }
  // Nobody can take from a queue that is being destroyed, so tasks still queued are released
  // instead of waited for.
  std::deque<std::shared_ptr<Task>> remaining;
  lock().Lock();
  remaining.swap(Data);
  AnnounceEndAndDrainLocked();
  lock().Unlock();
  remaining.clear();
  const Common::Error error = GetTerminationError();
  if (error.HasError()) TerminationHolder::NotifyAll(error);
  ShutdownHolder::NotifyAll(error);
}

bool TaskQueue::Post(std::shared_ptr<Task> task, bool at_back, uint32_t options) {
  if (!task) ThrowExpressionError(TARVO_ERROR_SITE_AT(kQueueSiteConstant, "PushTask", 97), "task");
  if (!at_back) options |= kPushFront;
  const PushResult result = Push(std::move(task), options, [this](std::size_t size) {
    // Work has arrived in an idle-empty queue: later empty waiters wait for the next signal.
    if (size == 1 && ActiveTaskCount == PassiveActivityCount) EmptyHolder::Reset();
  });
  if (result.overload != 0) OverloadHolder::NotifyAll(result.overload);
  return result.pushed;
}

bool TaskQueue::PushTask(std::shared_ptr<Task> task, bool at_back) {
  return Post(std::move(task), at_back, 0);
}

bool TaskQueue::ForcePushTask(std::shared_ptr<Task> task, bool at_back) {
  return Post(std::move(task), at_back, kIgnoreCapacity);
}

bool TaskQueue::TryPushTask(std::shared_ptr<Task> task, bool at_back) {
  return Post(std::move(task), at_back, kNoWait);
}

bool TaskQueue::BeginActivity(bool passive) {
  std::lock_guard guard(lock());
  if (IsStoppingLocked()) return false;
  if (!passive && IsIdleEmptyLocked()) EmptyHolder::Reset();
  ++ActiveTaskCount;
  if (passive) ++PassiveActivityCount;
  return true;
}

bool TaskQueue::EndActivity(bool passive) {
  lock().Lock();
  return EndActivityLocked(passive);
}

bool TaskQueue::EndActivityLocked(bool passive) {
  bool result = true;
  if (IsStoppingLocked()) {
    ShutdownLocked();
    result = false;
  } else {
    // A termination zeroes the counts; an activity begun before it and ended after a restart
    // must not wrap them.
    if (passive && PassiveActivityCount != 0) --PassiveActivityCount;
    if (ActiveTaskCount != 0) --ActiveTaskCount;
    if (!IsIdleEmptyLocked()) {
      lock().Unlock();
      return true;
    }
    if (ActiveTaskCount == 0 && ReductionWaitersCount == 0) {
      ShutdownLocked();
      result = false;
    }
  }
  lock().Unlock();
  EmptyHolder::NotifyAll();
  if (!result) ShutdownHolder::NotifyAll(Common::Error());
  return result;
}

void TaskQueue::Terminate(const Common::Error& error) {
  if (!error.HasError()) {
    ThrowExpressionError(TARVO_ERROR_SITE_AT(kDequeSiteConstant, "Terminate", 371), "error");
  }
  std::deque<std::shared_ptr<Task>> dropped;
  bool was_shut_down;
  {
    std::lock_guard guard(lock());
    dropped.swap(Data);
    was_shut_down = (State & SV_SHUTDOWN) != 0;
    if (!was_shut_down && !StoredErrorLocked().HasError()) StoredErrorLocked() = error;
    ShutdownLocked();
  }
  dropped.clear();
  if (was_shut_down) return;
  std::list<std::weak_ptr<Task>> active;
  bool running;
  {
    std::lock_guard guard(lock());
    active.swap(ActiveTasks);
    ++active_generation_;
    running = ActiveTaskCount != PassiveActivityCount;
    ActiveTaskCount = 0;
    PassiveActivityCount = 0;
  }
  for (const auto& weak : active) {
    if (auto task = weak.lock()) task->NotifyObservers();
  }
  TerminationHolder::NotifyAll(error);
  // The end of a run tells the shutdown; without one (the queued tasks just dropped, holds
  // already ended) nothing else would, and a Stop waiting for it would wait for ever.
  if (!running) ShutdownHolder::NotifyAll(error);
}

Common::Error TaskQueue::GetTerminationError() {
  std::lock_guard guard(lock());
  if (!IsStoppingLocked()) return Common::Error();
  ShutdownLocked();
  return StoredErrorLocked();
}

TaskCallbackRegistration<TaskWorkflowTerminationCallback> TaskQueue::RegisterTerminationCallback(
    std::weak_ptr<TaskWorkflowTerminationCallback> callback) {
  return TerminationHolder::Register(std::move(callback));
}

TaskCallbackRegistration<TaskQueueShutdownCallback> TaskQueue::RegisterShutdownCallback(
    std::weak_ptr<TaskQueueShutdownCallback> callback) {
  return ShutdownHolder::Register(std::move(callback));
}

TaskCallbackRegistration<TaskQueueOverloadedCallback> TaskQueue::RegisterOverloadedCallback(
    std::weak_ptr<TaskQueueOverloadedCallback> callback) {
  return OverloadHolder::Register(std::move(callback));
}

TaskCallbackRegistration<TaskQueueEmptyCallback> TaskQueue::RegisterEmptyCallback(
    std::weak_ptr<TaskQueueEmptyCallback> callback) {
  return EmptyHolder::Register(std::move(callback));
}

void TaskQueue::Restart() {
  Deque::Restart();
  TerminationHolder::Reset();
  ShutdownHolder::Reset();
}

void TaskQueue::TakeTask(WorkItem& item, uint32_t milliseconds) {
  item = WorkItem();
  item.pending = true;
  std::shared_ptr<Task> task;
  // The list node is made before the lock is taken and spliced in under it: every producer and
  // worker waits on that lock, so no allocation runs inside it.
  std::list<std::weak_ptr<Task>> entry(1);
  lock().Lock();
  const bool taken = TakeLocked(task, milliseconds, [&](std::shared_ptr<Task>& taken) {
    ++ActiveTaskCount;
    if (taken->IsCompleted()) return;  // dropped, but its run is still reported
    entry.front() = taken;
    ActiveTasks.splice(ActiveTasks.begin(), entry);
    item.entry = ActiveTasks.begin();
    item.has_entry = true;
    item.generation = active_generation_;
    item.task = taken;
  });
  if (!taken) item.pending = false;
  lock().Unlock();
}

bool TaskQueue::FinishTaskRun(WorkItem& item) {
  std::list<std::weak_ptr<Task>> finished;  // freed after the lock is let go
  lock().Lock();
  // A termination took the list (and the entry) away.
  if (item.has_entry && item.generation == active_generation_) {
    finished.splice(finished.begin(), ActiveTasks, item.entry);
  }
  item.has_entry = false;
  item.result = EndActivityLocked(false);
  item.pending = false;
  return item.result;
}

bool TaskQueue::CompleteShutdownIfStopping() {
  std::lock_guard guard(lock());
  if (!IsStoppingLocked()) return false;
  ShutdownLocked();
  return true;
}

uint32_t TaskQueue::GetBacklogOverload() {
  std::lock_guard guard(lock());
  return IsStoppingLocked() ? 0 : OverloadLocked(Data.size());
}

uint32_t TaskQueue::GetActiveTaskCount() const {
  std::lock_guard guard(lock());
  return ActiveTaskCount;
}

}  // namespace AppBackup::Concurrency
