// Tasks of the task toolkit and the observer chains through which barriers learn, exactly once,
// that a task was executed or completed. Tasks are always held by shared references.
//
// States: CREATED -> SCHEDULED (taken for execution) -> EXECUTED (Execute returned) ->
// COMPLETED; COMPLETED may be reached from any state and a COMPLETED task never runs.
// Thread-safety: every operation may be called from any thread; a chain's spin lock guards its
// state and observers and is never held while observers are called.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/hostcommon/error.h"
#include "plugin/foundation/threads/spin_lock.h"

namespace AppBackup::Concurrency {

class TaskObserver {
 public:
  virtual void OnExecuted() = 0;
  virtual void OnCompleted() = 0;
  virtual ~TaskObserver() = default;
};

// The observers of one chain, told in the order they were added. Nearly every chain has one: it is
// kept in place, and only a second one makes a vector. Chains are made on one thread and freed on
// another, so an allocation per chain costs both threads the heap's lock.
class TaskObserverList {
 public:
  TaskObserverList() = default;
  TaskObserverList(const TaskObserverList&) = delete;
  TaskObserverList& operator=(const TaskObserverList&) = delete;

  bool empty() const { return first_ == nullptr; }
  void push_back(std::shared_ptr<TaskObserver> observer);
  // Appends `other`'s observers after these, in their order; `other` is left empty.
  void Append(TaskObserverList& other);
  void swap(TaskObserverList& other) noexcept {
    first_.swap(other.first_);
    rest_.swap(other.rest_);
  }
  template <class Visit>
  void ForEach(Visit&& visit) const {
    if (first_ == nullptr) return;
    visit(*first_);
    if (rest_ != nullptr) {
      for (const auto& observer : *rest_) visit(*observer);
    }
  }

 private:
  std::shared_ptr<TaskObserver> first_;                               // null: the list is empty
  std::unique_ptr<std::vector<std::shared_ptr<TaskObserver>>> rest_;  // after first_
};

class TaskObserverChain {
 public:
  enum StateValue : int32_t { CREATED = 0, EXECUTED = 1, COMPLETED = 2, SCHEDULED = 3 };

  TaskObserverChain() = default;
  TaskObserverChain(const TaskObserverChain&) = delete;
  TaskObserverChain& operator=(const TaskObserverChain&) = delete;

  // Completes the chain: every observer gets OnCompleted once.
  virtual void NotifyObservers();
  // Observers still listed get OnCompleted.
  virtual ~TaskObserverChain();

  // Takes over `other`'s observers: told at once when this chain has been executed or completed,
  // kept otherwise.
  void TransferObservers(TaskObserverChain& other);
  // Adds `observer`, or tells it at once when this chain has been executed or completed.
  void AddObserver(std::shared_ptr<TaskObserver> observer);

  int32_t GetState() const;

 protected:
  using ObserverList = TaskObserverList;
  // Tells each observer outside every lock: OnCompleted when `completed`, else OnExecuted.
  static void Tell(const ObserverList& observers, bool completed);

  mutable SpinLock lock_;
  int32_t State = CREATED;  // guarded by lock_
  ObserverList observers_;  // guarded by lock_
};

class Task : public TaskObserverChain {
 public:
  // While the task is being executed only marks it COMPLETED: the run tells the observers when
  // Execute returns.
  void NotifyObservers() override;
  ~Task() override = default;
  // The task's work; may throw.
  virtual void Execute() = 0;
  // A failure of Execute; the default throws a copy of it.
  virtual void HandleError(const Common::Error& error);

  // The run protocol of a worker. BeginRun: false (do not execute) when the task is already
  // COMPLETED, else it becomes SCHEDULED. EndRun: takes the observers out, marks the task
  // EXECUTED unless it completed meanwhile, and tells them.
  bool BeginRun();
  void EndRun();
  bool IsCompleted() const;
};

// A task without work.
class DummyTask : public Task {
 public:
  void Execute() override {}
};

}  // namespace AppBackup::Concurrency
