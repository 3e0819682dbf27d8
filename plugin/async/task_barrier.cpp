/*
 * Counts down what a barrier waits for and, at zero, hands its target to the queue or releases a
 * follow-on barrier. The count includes one for the creator, so dependencies that finish early
 * cannot pass the barrier before Schedule. Passing and completing both take the target, observers
 * and hold out under the lock and act on them after unlocking. A hold opened for an attached task
 * keeps the queue alive and is ended exactly once, by whoever clears holding_.
 */
#include "plugin/async/task_barrier.h"

#include <utility>

#include "plugin/async/internal/exception_error.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/trace.h"

namespace AppBackup::Concurrency {

namespace {

constexpr uint64_t kSiteConstant = 0x64D1F8A3B20E9C57;

// The callers lock by hand without a guard, so the lock has to be released before the exception
// leaves.
[[noreturn]] void ThrowUnlocking(SpinLock& lock, const Common::LineTag& site,
                                 const char* expression) {
  lock.Unlock();
  ThrowExpressionError(site, expression);
}

}  // namespace

TaskBarrier::~TaskBarrier() {
  try {
    const int32_t state = GetState();
    if (state == CREATED || state == SCHEDULED) NotifyObservers();
    // Does nothing when NotifyObservers has already cleared the flag.
    EndHold(std::exchange(holding_, false));
  } catch (...) {
    TraceErrorAsDebug(Detail::ErrorFromAnyException(
        TARVO_ERROR_SITE_AT(kSiteConstant, "~TaskBarrier", 61), "~TaskBarrier"));
  }
}

bool TaskBarrier::AddDependency(TaskObserverChain& chain) {
  lock_.Lock();
  if (State == EXECUTED) {
    ThrowUnlocking(lock_, TARVO_ERROR_SITE_AT(kSiteConstant, "AddDependency", 88),
                   "State != EXECUTED");
  }
  if (State == COMPLETED) {
    lock_.Unlock();
    return false;
  }
  // Counted before AddObserver, because a chain that is already finished calls ReleaseDependency
  // at once; that call also takes this lock, so it must be free by then.
  ++DependenciesCount;
  lock_.Unlock();
  chain.AddObserver(shared_from_this());
  return true;
}

bool TaskBarrier::SetTarget(std::shared_ptr<Task> task, bool at_back) {
  // The old targets are released through these locals after the unlock, since destroying one may
  // call observers.
  std::shared_ptr<Task> dropped_task;
  std::shared_ptr<TaskBarrier> dropped_barrier;
  bool ended_hold = false;
  lock_.Lock();
  if (State == SCHEDULED || State == EXECUTED) {
    ThrowUnlocking(lock_, TARVO_ERROR_SITE_AT(kSiteConstant, "SetTarget", 121),
                   "(State != SCHEDULED) && (State != EXECUTED)");
  }
  dropped_task = std::move(target_task_);
  dropped_barrier = std::move(target_barrier_);
  at_back_ = at_back;
  const bool completed = State == COMPLETED;
  if (!completed && task) {
    target_task_ = task;
    // Opened under the barrier's lock (barrier, then queue), so the queue cannot go idle
    // between the task being attached and the barrier passing.
    if (!holding_) holding_ = OpenHold();
  } else {
    ended_hold = std::exchange(holding_, false);
  }
  lock_.Unlock();
  EndHold(ended_hold);
  if (completed && task) task->NotifyObservers();
  return !completed;
}

void TaskBarrier::SetTarget(std::shared_ptr<TaskBarrier> barrier) {
  std::shared_ptr<Task> dropped_task;
  std::shared_ptr<TaskBarrier> dropped_barrier;
  lock_.Lock();
  if (State == SCHEDULED || State == EXECUTED) {
    ThrowUnlocking(lock_, TARVO_ERROR_SITE_AT(kSiteConstant, "SetTarget", 152),
                   "(State != SCHEDULED) && (State != EXECUTED)");
  }
  dropped_task = std::move(target_task_);
  dropped_barrier = std::move(target_barrier_);
  const bool completed = State == COMPLETED;
  if (!completed) target_barrier_ = barrier;
  // A follow-on barrier needs no hold from this one, so a hold left from an earlier task target is
  // ended.
  const bool ended_hold = std::exchange(holding_, false);
  lock_.Unlock();
  EndHold(ended_hold);
  if (completed && barrier) barrier->NotifyObservers();
}

bool TaskBarrier::Schedule() {
  lock_.Lock();
  if (State == SCHEDULED || State == EXECUTED) {
    ThrowUnlocking(lock_, TARVO_ERROR_SITE_AT(kSiteConstant, "operator()", 181),
                   "(State != SCHEDULED) && (State != EXECUTED)");
  }
  if (State == COMPLETED) {
    lock_.Unlock();
    return true;
  }
  if (DependenciesCount == 0) {
    ThrowUnlocking(lock_, TARVO_ERROR_SITE_AT(kSiteConstant, "operator()", 187),
                   "DependenciesCount");
  }
  State = SCHEDULED;
  // With two dependencies still pending the count goes from 3 to 2 and the barrier waits; with
  // none it goes from 1 to 0 and passes here.
  if (--DependenciesCount == 0) {
    PassLocked();
  } else {
    lock_.Unlock();
  }
  return false;
}

void TaskBarrier::ReleaseDependency() {
  lock_.Lock();
  if (DependenciesCount == 0) {
    ThrowUnlocking(lock_, TARVO_ERROR_SITE_AT(kSiteConstant, "operator()", 203),
                   "DependenciesCount");
  }
  // Dependencies still report to a barrier that has completed; they are counted down, but it must
  // not pass.
  if (--DependenciesCount > 0 || State == COMPLETED) {
    lock_.Unlock();
    return;
  }
  PassLocked();
}

void TaskBarrier::PassLocked() {
  State = EXECUTED;
  if (target_task_) {
    std::shared_ptr<Task> task = std::move(target_task_);
    const bool at_back = at_back_;
    const bool held = std::exchange(holding_, false);
    lock_.Unlock();
    // Moved before the push, so they are listed behind the task's own observers before a worker
    // can run it.
    task->TransferObservers(*this);
    bool pushed = false;
    if (auto queue = queue_.lock()) pushed = queue->ForcePushTask(task, at_back);
    // The queue is gone or refused the task, so it is completed to let its observers know.
    if (!pushed) task->NotifyObservers();
    // Ended only now, so the queue cannot go idle before the task is queued.
    EndHold(held);
    return;
  }
  if (target_barrier_) {
    std::shared_ptr<TaskBarrier> barrier = std::move(target_barrier_);
    lock_.Unlock();
    barrier->TransferObservers(*this);
    // Releases the follow-on's creator count, so its creator must not call Schedule as well; that
    // would throw.
    barrier->Schedule();
    return;
  }
  ObserverList observers;
  observers.swap(observers_);
  lock_.Unlock();
  Tell(observers, false);
}

bool TaskBarrier::OpenHold() {
  const std::shared_ptr<TaskConsumer> queue = queue_.lock();
  return queue != nullptr && queue->BeginActivity(false);
}

void TaskBarrier::EndHold(bool held) {
  if (!held) return;
  if (const std::shared_ptr<TaskConsumer> queue = queue_.lock()) queue->EndActivity(false);
}

void TaskBarrier::NotifyObservers() {
  std::shared_ptr<Task> task;
  std::shared_ptr<TaskBarrier> barrier;
  bool hold = false;
  ObserverList observers;
  {
    std::lock_guard guard(lock_);
    // Makes a repeated completion harmless, and keeps a late one from reaching the targets twice.
    if (State == COMPLETED) return;
    // Only a CREATED barrier still has the creator's count; Schedule has already released it in a
    // SCHEDULED one.
    if (State == CREATED && DependenciesCount != 0) --DependenciesCount;
    State = COMPLETED;
    task = std::move(target_task_);
    barrier = std::move(target_barrier_);
    hold = std::exchange(holding_, false);
    observers.swap(observers_);
  }
  if (task) task->NotifyObservers();
  if (barrier) barrier->NotifyObservers();
  // Ended after the target is completed, so the queue stays held until then.
  EndHold(hold);
  Tell(observers, true);
}

}  // namespace AppBackup::Concurrency
