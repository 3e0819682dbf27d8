#include "plugin/async/task.h"

#include <mutex>
#include <new>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/exception_trace.h"
#include "plugin/foundation/errors/trace.h"

namespace AppBackup::Concurrency {

void TaskObserverChain::Tell(const ObserverList& observers, bool completed) {
  for (const auto& observer : observers) {
    if (completed) {
      observer->OnCompleted();
    } else {
      observer->OnExecuted();
    }
  }
}

void TaskObserverChain::NotifyObservers() {
  ObserverList observers;
  {
    std::lock_guard guard(lock_);
    State = COMPLETED;
    observers.swap(observers_);
  }
  Tell(observers, true);
}

TaskObserverChain::~TaskObserverChain() {
  try {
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
    taken.swap(other.observers_);
  }
  int32_t state;
  {
    std::lock_guard guard(lock_);
    state = State;
    if (state != EXECUTED && state != COMPLETED) {
      observers_.insert(observers_.end(), std::make_move_iterator(taken.begin()),
                        std::make_move_iterator(taken.end()));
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
  Tell({observer}, state == COMPLETED);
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
