// Runs any number of actions as members and completes one handler when all have completed,
// reporting the first failure and cancelling the other members when one fails. Lazy: its job is
// made by the first Add. One thread uses a LazyBarrier object at a time; its job is thread-safe.
// Destroying a barrier that still holds its job aborts it and waits for every member.
#pragma once

#include <memory>

#include "plugin/async/internal/job.h"

namespace Async {

class LazyBarrier {
 public:
  class BarrierJob;

  LazyBarrier() = default;
  ~LazyBarrier();
  LazyBarrier(const LazyBarrier&) = delete;
  LazyBarrier& operator=(const LazyBarrier&) = delete;

  // Starts the action as a member, unless the barrier has failed: then the failure is returned
  // when nothing is pending, else the empty error.
  Common::Error Add(Action& action);
  // The handler hears the result once every member has completed.
  std::shared_ptr<Job> Perform(ActionHandler& handler);
  // Cancels the pending members; the handler hears the empty error once all have completed.
  std::shared_ptr<Job> Abort(ActionHandler& handler);

 private:
  std::shared_ptr<BarrierJob> job_;
};

}  // namespace Async
