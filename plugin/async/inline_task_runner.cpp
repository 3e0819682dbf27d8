#include "plugin/async/inline_task_runner.h"

#include <utility>

#include "plugin/async/internal/exception_error.h"
#include "plugin/async/internal/task_thread_pool_worker.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/trace.h"

namespace AppBackup::Concurrency {

namespace {

constexpr uint64_t kSiteConstant = 0x3C58E1A90B7F24D6;
constexpr int32_t kDebugTraceLevel = 1;

}  // namespace

// The run handed to the worker: it goes on until the queue is empty.
class InlineTaskRunner::WorkerRun final : public Task {
 public:
  explicit WorkerRun(std::weak_ptr<InlineTaskRunner> runner) : runner_(std::move(runner)) {}
  void Execute() override {
    started_ = true;
    if (auto runner = runner_.lock()) runner->Run(runner->Next(), false);
  }
  // Dropped unrun (the worker's queue terminated): the claimed run must still end.
  ~WorkerRun() override {
    if (started_) return;
    if (auto runner = runner_.lock()) runner->Run(runner->Next(), false);
  }

 private:
  const std::weak_ptr<InlineTaskRunner> runner_;
  bool started_ = false;
};

InlineTaskRunner::InlineTaskRunner(TaskConsumer& worker, std::function<bool()> may_run_inline,
                                   std::size_t queue_limit)
    : worker_(worker), may_run_inline_(std::move(may_run_inline)), queue_limit_(queue_limit) {}

InlineTaskRunner::~InlineTaskRunner() {
  std::deque<std::shared_ptr<Task>> dropped;
  {
    std::lock_guard guard(mutex_);
    dropped.swap(tasks_);
  }
}

bool InlineTaskRunner::Queue(std::shared_ptr<Task> task, bool at_back) {
  if (!task) ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "PushTask", 0), "task");
  std::lock_guard guard(mutex_);
  if (Terminated()) return false;
  if (at_back) {
    tasks_.push_back(std::move(task));
  } else {
    tasks_.push_front(std::move(task));
  }
  SyncQueued();
  return true;
}

void InlineTaskRunner::SyncQueued() {
  queued_.store(tasks_.size(), std::memory_order_relaxed);
  const bool flagged = (state_.load(std::memory_order_relaxed) & kQueued) != 0;
  if (tasks_.empty() == flagged) {
    if (flagged) {
      state_.fetch_and(~kQueued, std::memory_order_acq_rel);
    } else {
      state_.fetch_or(kQueued, std::memory_order_acq_rel);
    }
  }
}

bool InlineTaskRunner::TakeRun() {
  std::uint32_t state = state_.load(std::memory_order_acquire);
  while ((state & kRunning) == 0) {
    if (state_.compare_exchange_weak(state, state | kRunning, std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

template <class Done>
void InlineTaskRunner::WaitIdle(std::unique_lock<std::mutex>& lock, Done done) {
  if (done()) return;
  if (watchers_++ == 0) state_.fetch_or(kWatched, std::memory_order_acq_rel);
  idle_.wait(lock, done);
  if (--watchers_ == 0) state_.fetch_and(~kWatched, std::memory_order_acq_rel);
}

bool InlineTaskRunner::PushTask(std::shared_ptr<Task> task, bool at_back) {
  return Queue(std::move(task), at_back);
}

bool InlineTaskRunner::ForcePushTask(std::shared_ptr<Task> task, bool at_back) {
  return Queue(std::move(task), at_back);
}

bool InlineTaskRunner::TryPushTask(std::shared_ptr<Task> task, bool at_back) {
  return Queue(std::move(task), at_back);
}

bool InlineTaskRunner::BeginActivity(bool) { return !Terminated(); }

bool InlineTaskRunner::EndActivity(bool) { return !Terminated(); }

void InlineTaskRunner::Terminate(const Common::Error& error) {
  if (!error.HasError()) {
    ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "Terminate", 0), "error");
  }
  std::deque<std::shared_ptr<Task>> dropped;
  std::shared_ptr<Task> running;
  {
    std::lock_guard guard(mutex_);
    if (Terminated()) return;
    error_ = error;
    state_.fetch_or(kTerminated, std::memory_order_acq_rel);
    dropped.swap(tasks_);
    SyncQueued();
    running = current_;
  }
  idle_.notify_all();
  dropped.clear();
  // As a queue does with its executing tasks: whoever waits on the running task hears now.
  if (running) running->NotifyObservers();
  Holder::NotifyAll(error);
}

Common::Error InlineTaskRunner::GetTerminationError() {
  std::lock_guard guard(mutex_);
  return error_;
}

TaskCallbackRegistration<TaskWorkflowTerminationCallback>
InlineTaskRunner::RegisterTerminationCallback(
    std::weak_ptr<TaskWorkflowTerminationCallback> callback) {
  return Holder::Register(std::move(callback));
}

// A producer sees what it queued itself without the mutex; what others queue, they run.
bool InlineTaskRunner::Claim() {
  if ((state_.load(std::memory_order_acquire) & kQueued) == 0) return false;
  std::lock_guard guard(mutex_);
  return !tasks_.empty() && TakeRun();
}

std::shared_ptr<Task> InlineTaskRunner::ClaimFront() {
  if ((state_.load(std::memory_order_acquire) & kQueued) == 0) return nullptr;
  std::lock_guard guard(mutex_);
  if (tasks_.empty() || !TakeRun()) return nullptr;
  current_ = std::move(tasks_.front());
  tasks_.pop_front();
  SyncQueued();
  return current_;
}

std::shared_ptr<Task> InlineTaskRunner::Next() {
  // Only the run's owner writes current_. With no task to complete and nothing else in the word,
  // the run ends without the mutex.
  if (current_ == nullptr) {
    std::uint32_t running = kRunning;
    if (state_.compare_exchange_strong(running, 0, std::memory_order_acq_rel)) return nullptr;
  }
  std::unique_lock lock(mutex_);
  if (tasks_.empty() || Terminated()) {
    current_.reset();
    state_.fetch_and(~kRunning, std::memory_order_acq_rel);
    return nullptr;
  }
  current_ = std::move(tasks_.front());
  tasks_.pop_front();
  SyncQueued();
  std::shared_ptr<Task> task = current_;
  // Only the step below the limit can let a waiting producer go.
  const bool room = tasks_.size() + 1 == queue_limit_;
  lock.unlock();
  if (room) idle_.notify_all();
  return task;
}

bool InlineTaskRunner::MoveToWorker() {
  try {
    return worker_.ForcePushTask(std::make_shared<WorkerRun>(weak_from_this()), true);
  } catch (...) {
    TraceErrorAsDebug(Detail::ErrorFromAnyException(
        TARVO_ERROR_SITE_AT(kSiteConstant, "MoveToWorker", 0), "MoveToWorker"));
    return false;
  }
}

bool InlineTaskRunner::PushAndClaim(std::shared_ptr<Task> task, std::shared_ptr<Task>& claimed) {
  if (!task) ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "PushTask", 0), "task");
  std::uint32_t idle = 0;
  if (state_.compare_exchange_strong(idle, kRunning, std::memory_order_acq_rel)) {
    claimed = std::move(task);
    return true;
  }
  std::lock_guard guard(mutex_);
  if (Terminated()) return false;
  if (tasks_.empty() && TakeRun()) {
    // As ClaimFront would take it: a termination meanwhile completes it unrun.
    current_ = task;
    claimed = std::move(task);
    return true;
  }
  tasks_.push_back(std::move(task));
  SyncQueued();
  return true;
}

bool InlineTaskRunner::ClaimIdle() {
  if (!may_run_inline_()) return false;
  std::uint32_t idle = 0;
  if (state_.compare_exchange_strong(idle, kRunning, std::memory_order_acq_rel)) return true;
  // Only a watcher leaves the run free to take; the rest refuse.
  if (idle != kWatched) return false;
  std::lock_guard guard(mutex_);
  return !Terminated() && tasks_.empty() && TakeRun();
}

void InlineTaskRunner::FailRun() noexcept {
  const Common::Error error = Detail::ErrorFromAnyException(
      TARVO_ERROR_SITE_AT(kSiteConstant, "WorkerThreadMain", 0), "WorkerThreadMain");
  TraceError(kDebugTraceLevel, error);
  Terminate(error);
}

void InlineTaskRunner::FailClaimed() noexcept {
  try {
    throw Detail::ExecuteFailure();
  } catch (...) {
    FailRun();
  }
}

void InlineTaskRunner::RunPending(std::shared_ptr<Task> claimed) noexcept {
  if (claimed == nullptr) claimed = ClaimFront();
  if (claimed != nullptr) Run(std::move(claimed), true);
}

void InlineTaskRunner::HandOver() noexcept {
  if (!Claim() || MoveToWorker()) return;
  // The worker refuses only once its work has ended; the caller may hold a lock that the tasks
  // take, so they stay queued for the next run.
  {
    std::lock_guard guard(mutex_);
    state_.fetch_and(~kRunning, std::memory_order_acq_rel);
  }
  idle_.notify_all();
}

void InlineTaskRunner::WaitForRoom() {
  // The common case, a short queue, takes no lock; the count is checked again under it.
  if (queue_limit_ == 0 || queued_.load(std::memory_order_relaxed) < queue_limit_) return;
  std::unique_lock lock(mutex_);
  // With no run under way nothing would shorten the queue: the producer's next RunPending will.
  WaitIdle(lock, [this] { return Terminated() || !Running() || tasks_.size() < queue_limit_; });
}

void InlineTaskRunner::Drain() {
  RunPending();
  std::unique_lock lock(mutex_);
  WaitIdle(lock, [this] { return Terminated() || (!Running() && tasks_.empty()); });
}

void InlineTaskRunner::Run(std::shared_ptr<Task> task, bool inline_run) noexcept {
  while (task) {
    if (inline_run && !may_run_inline_()) {
      {
        std::lock_guard guard(mutex_);
        current_.reset();
        if (!Terminated()) tasks_.push_front(std::move(task));
        SyncQueued();
      }
      task.reset();
      if (MoveToWorker()) return;  // the worker's run ends it
      inline_run = false;
      task = Next();
      continue;
    }
    try {
      Detail::RunTakenTask(*task);
    } catch (...) {
      FailRun();
    }
    task = Next();
  }
  idle_.notify_all();
}

}  // namespace AppBackup::Concurrency
