/*
 * Keeps the observers of a task or barrier and tells each of them how it ended. The pattern
 * throughout is to change the state and take the observers out under the lock, then call them with
 * the lock released, so an observer may call back into the chain. A worker brackets Execute with
 * BeginRun and EndRun, and a completion that arrives in between is left for EndRun to report.
 */
#include "plugin/async/task.h"

#include <mutex>
#include <new>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/exception_trace.h"
#include "plugin/foundation/errors/trace.h"

namespace AppBackup::Concurrency {

void TaskObserverList::push_back(std::shared_ptr<TaskObserver> observer) {
  if (first_ == nullptr) {
    first_ = std::move(observer);
    return;
  }
  if (rest_ == nullptr) rest_ = std::make_unique<std::vector<std::shared_ptr<TaskObserver>>>();
  rest_->push_back(std::move(observer));
}

void TaskObserverList::Append(TaskObserverList& other) {
  if (other.empty()) return;
  if (empty()) {
    swap(other);
    return;
  }
  // Going through a local leaves other empty even if a push_back throws.
  TaskObserverList taken;
  taken.swap(other);
  push_back(std::move(taken.first_));
  if (taken.rest_ == nullptr) return;
  for (auto& observer : *taken.rest_) push_back(std::move(observer));
}

namespace {

void TellOne(TaskObserver& observer, bool completed) {
  if (completed) {
    observer.OnCompleted();
  } else {
    observer.OnExecuted();
  }
}

}  // namespace

void TaskObserverChain::Tell(const ObserverList& observers, bool completed) {
  observers.ForEach([completed](TaskObserver& observer) { TellOne(observer, completed); });
}

void TaskObserverChain::NotifyObservers() {
  ObserverList observers;
  {
    std::lock_guard guard(lock_);
    State = COMPLETED;
    // Emptying the list under the lock is what keeps the destructor from telling these observers
    // again.
    observers.swap(observers_);
  }
  Tell(observers, true);
}

TaskObserverChain::~TaskObserverChain() {
  try {
    // Exceptions are caught here because one that left a destructor would end the process.
    Tell(observers_, true);
  } catch (const Common::Error& error) {
    TraceErrorAsDebug(error);
  } catch (...) {
    Common::Internal::TraceEscapedException("task observer");
  }
}

void TaskObserverChain::TransferObservers(TaskObserverChain& other) {
  ObserverList taken;
  {
    std::lock_guard guard(other.lock_);
    // The two locks are taken one after the other, never together, so opposite transfers cannot
    // deadlock.
    taken.swap(other.observers_);
  }
  int32_t state;
  {
    std::lock_guard guard(lock_);
    state = State;
    if (state != EXECUTED && state != COMPLETED) {
      observers_.Append(taken);
      return;
    }
  }
  Tell(taken, state == COMPLETED);
}

void TaskObserverChain::AddObserver(std::shared_ptr<TaskObserver> observer) {
  int32_t state;
  {
    std::lock_guard guard(lock_);
    state = State;
    if (state != EXECUTED && state != COMPLETED) {
      observers_.push_back(std::move(observer));
      return;
    }
  }
  TellOne(*observer, state == COMPLETED);
}

int32_t TaskObserverChain::GetState() const {
  std::lock_guard guard(lock_);
  return State;
}

void Task::NotifyObservers() {
  int32_t previous;
  {
    std::lock_guard guard(lock_);
    previous = State;
    State = COMPLETED;
  }
  // A SCHEDULED task is still running, so its observers stay listed until EndRun finds COMPLETED
  // and reports that.
  if (previous != SCHEDULED) TaskObserverChain::NotifyObservers();
}

void Task::HandleError(const Common::Error& error) { throw error; }

bool Task::BeginRun() {
  std::lock_guard guard(lock_);
  if (State == COMPLETED) return false;
  State = SCHEDULED;
  return true;
}

void Task::EndRun() {
  ObserverList observers;
  bool completed;
  {
    std::lock_guard guard(lock_);
    // Done under the same lock as the state change, so an observer added later sees the final
    // state and is told by AddObserver, neither missed nor told twice.
    observers.swap(observers_);
    completed = State == COMPLETED;
    if (!completed) State = EXECUTED;
  }
  Tell(observers, completed);
}

bool Task::IsCompleted() const {
  std::lock_guard guard(lock_);
  return State == COMPLETED;
}

}  // namespace AppBackup::Concurrency
