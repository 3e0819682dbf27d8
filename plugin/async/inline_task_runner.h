// A task consumer whose tasks run on the threads that feed it, one at a time and in queue order,
// instead of each crossing to a worker through a locked queue with a wake-up. Pushing only queues;
// a producer runs what is queued with RunPending once it holds no lock that a task takes. When
// running on would make the producer wait (the caller's predicate says so), the run moves to a
// worker of the given workflow and the producer returns at once.
//
// Barriers and sequences made over the runner release their tasks into it. Thread-safe; owned by
// shared reference. A task whose HandleError throws terminates the runner with that error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "plugin/async/internal/task_queue.h"
#include "plugin/async/task.h"
#include "plugin/foundation/threads/once_signalling_callback_holder.h"

namespace AppBackup::Concurrency {

class InlineTaskRunner final : public TaskConsumer,
                               public std::enable_shared_from_this<InlineTaskRunner>,
                               private OnceSignallingCallbackHolder<
                                   TaskWorkflowTerminationCallback,
                                   &TaskWorkflowTerminationCallback::OnTaskWorkflowTerminated> {
 public:
  // worker: takes over a run as one task; it must outlive the runner's use. may_run_inline: true
  // when the next task cannot make its caller wait. queue_limit: how many queued tasks make
  // WaitForRoom wait (0: none).
  InlineTaskRunner(TaskConsumer& worker, std::function<bool()> may_run_inline,
                   std::size_t queue_limit = 0);
  // Queued tasks are dropped, which completes them.
  ~InlineTaskRunner() override;

  // Queue the task; false once terminated. Never run anything and never wait: there is no
  // capacity.
  bool PushTask(std::shared_ptr<Task> task, bool at_back) override;
  bool ForcePushTask(std::shared_ptr<Task> task, bool at_back) override;
  bool TryPushTask(std::shared_ptr<Task> task, bool at_back) override;
  // A runner has no idle shutdown to hold off: false only once terminated.
  bool BeginActivity(bool passive) override;
  bool EndActivity(bool passive) override;

  // Drops the queued tasks, completes the running one and tells the termination callbacks; the
  // first error is kept.
  void Terminate(const Common::Error& error) override;
  Common::Error GetTerminationError() override;
  TaskCallbackRegistration<TaskWorkflowTerminationCallback> RegisterTerminationCallback(
      std::weak_ptr<TaskWorkflowTerminationCallback> callback) override;

  // Queues the task for a producer that calls RunPending(claimed) next, whatever happens, once it
  // holds no lock that a task takes: when no run is under way and nothing is queued, the run is
  // claimed with the task, which is handed back in `claimed` instead of queued. False once
  // terminated.
  bool PushAndClaim(std::shared_ptr<Task> task, std::shared_ptr<Task>& claimed);
  // For a producer with work that waits for nothing and completes no task: claims the run when
  // none is under way, nothing is queued and the predicate lets this thread run, so that the
  // work needs no task. The claimant then calls RunClaimed, whatever happens, once it holds no
  // lock that a task takes. False (nothing claimed) otherwise, terminated included. The predicate
  // is asked here only: a producer whose own work is what could turn it claims safely.
  bool ClaimIdle();
  // Does `work` as the claimed run's first step, then runs what was queued meanwhile. Never
  // throws: a failing `work` ends the runner as a failing task does.
  template <class Work>
  void RunClaimed(Work&& work) noexcept {
    try {
      work();
    } catch (...) {
      FailClaimed();
    }
    Run(Next(), true);
  }
  // Runs the queued tasks, and those they release, on this thread, unless a run is under way
  // (which takes them) or the predicate sends the run to the worker; `claimed` (from
  // PushAndClaim) first. Never throws.
  void RunPending(std::shared_ptr<Task> claimed = nullptr) noexcept;
  // Gives the queued tasks to the worker unless a run is under way; for a producer about to wait
  // for what they do.
  void HandOver() noexcept;
  // RunPending, then waits until nothing is queued or running, or the runner is terminated.
  void Drain();
  // For a producer holding no lock that a task takes: waits while the queue holds the limit or
  // more and a run is under way to shorten it, or until the runner is terminated.
  void WaitForRoom();

 private:
  class WorkerRun;
  using Holder =
      OnceSignallingCallbackHolder<TaskWorkflowTerminationCallback,
                                   &TaskWorkflowTerminationCallback::OnTaskWorkflowTerminated>;

  // The state word's bits. A run is claimed and released by one compare-exchange while the word
  // shows nothing else (no queued task, no termination, no thread waiting on `idle_`); every other
  // change takes the mutex, so a waiter, which sets kWatched under it, hears every release.
  static constexpr std::uint32_t kRunning = 1;     // a run (inline or the worker's) owns the queue
  static constexpr std::uint32_t kQueued = 2;      // tasks_ is not empty
  static constexpr std::uint32_t kTerminated = 4;  // error_ is set
  static constexpr std::uint32_t kWatched = 8;     // a thread waits on idle_

  bool Queue(std::shared_ptr<Task> task, bool at_back);
  // Mutex held: kQueued and queued_ follow tasks_.
  void SyncQueued();
  // Mutex held: sets kRunning unless it is set; false then.
  bool TakeRun();
  // Mutex held: waits on idle_ until `done`, flagged as watched meanwhile.
  template <class Done>
  void WaitIdle(std::unique_lock<std::mutex>& lock, Done done);
  bool Terminated() const { return (state_.load(std::memory_order_acquire) & kTerminated) != 0; }
  bool Running() const { return (state_.load(std::memory_order_acquire) & kRunning) != 0; }
  // Claim the run for this thread or the worker; false (null) when another run is under way or
  // nothing is queued. ClaimFront takes the first task too.
  bool Claim();
  std::shared_ptr<Task> ClaimFront();
  // The next task of a claimed run; null (and the run ended) when none is left or terminated.
  std::shared_ptr<Task> Next();
  // Runs `task` and the rest. inline_run: on a producer's thread, which the predicate guards.
  void Run(std::shared_ptr<Task> task, bool inline_run) noexcept;
  // Traces the exception in flight and terminates with it.
  void FailRun() noexcept;
  // As a task's failure ends the run: terminates with 0x15D0323 over the exception in flight.
  void FailClaimed() noexcept;
  // Moves a claimed run to the worker; false when it refused.
  bool MoveToWorker();

  TaskConsumer& worker_;
  const std::function<bool()> may_run_inline_;
  const std::size_t queue_limit_;
  std::atomic<std::uint32_t> state_{0};  // the bits above
  std::mutex mutex_;                     // guards everything below
  std::condition_variable idle_;
  std::deque<std::shared_ptr<Task>> tasks_;
  std::atomic<std::size_t> queued_{0};  // tasks_.size(), written under the mutex, read without
  std::size_t watchers_ = 0;            // threads waiting on idle_
  // The task being run, written by the run's owner under the mutex. A task claimed without the
  // mutex is not here: it runs on its claimant's thread, which nothing makes wait.
  std::shared_ptr<Task> current_;
  Common::Error error_;  // set once terminated
};

}  // namespace AppBackup::Concurrency
