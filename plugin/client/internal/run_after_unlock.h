// `AppBackup::Detail::RunAfterUnlock`: how a caller's call gets its operation run. Declared before
// the call takes the session's mutex, it runs what the caller queued, or applies the operation it
// held, once the mutex has been let go; or, while the worker runs behind a full frame queue, it
// waits for room among the queued operations.
//
// One caller's, on its own thread.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "plugin/async/inline_task_runner.h"
#include "plugin/async/task.h"
#include "plugin/client/internal/batching_session.h"
#include "plugin/protocol/session_bridge.h"

namespace AppBackup::Detail {

class RunAfterUnlock {
 public:
  RunAfterUnlock(BatchingClientWriteSession& session, Concurrency::InlineTaskRunner& runner)
      : session_(session), runner_(runner) {}
  ~RunAfterUnlock() {
    if (idle_claimed_) {
      runner_.RunClaimed([this] {
        // Empty when holding threw: the caller has the error, the run just ends.
        if (held_.valueless_by_exception()) return;
        std::visit(
            [this](auto& operation) {
              if constexpr (!std::is_same_v<std::decay_t<decltype(operation)>, std::monostate>) {
                session_.ApplyOperation(std::move(operation));
              }
            },
            held_);
      });
    } else {
      runner_.RunPending(std::move(claimed_));
    }
    runner_.WaitForRoom();
  }
  RunAfterUnlock(const RunAfterUnlock&) = delete;
  RunAfterUnlock& operator=(const RunAfterUnlock&) = delete;

  // Queues the task, or claims the run with it when nothing runs: the destructor runs it either
  // way, sparing the claim a second trip to the runner's lock. False once the runner has ended.
  bool Push(std::shared_ptr<Concurrency::Task> task) {
    return runner_.PushAndClaim(std::move(task), claimed_);
  }

  // When nothing runs or waits, holds the operation, which the destructor applies on this thread
  // without a task. False when the operation must queue as a task.
  template <class Operation, class... Fields>
  bool Hold(Fields&&... fields) {
    if (!runner_.ClaimIdle()) return false;
    idle_claimed_ = true;
    // Braces, not emplace's parentheses: clang 14 cannot build an aggregate from parentheses.
    held_.emplace<Operation>(Operation{std::forward<Fields>(fields)...});
    return true;
  }

 private:
  BatchingClientWriteSession& session_;
  Concurrency::InlineTaskRunner& runner_;
  std::shared_ptr<Concurrency::Task> claimed_;
  bool idle_claimed_ = false;
  std::variant<std::monostate, CreateItemOperation, UpdateItemOperation, CloseItemOperation,
               AddItemOperation>
      held_;
};

}  // namespace AppBackup::Detail
