/*
 * Grows and shrinks the set of worker threads that serve one task queue. StartWork either hires
 * the full number or listens for the queue's overload reports, which lead to HireWorkers. A worker
 * that runs out of work calls TryGetAnotherWork, which gives it a task or moves it from Workers to
 * dismissed_; its thread is joined later, from another thread. A run ends through StopAndWait,
 * through a worker that finds the queue shut down, or through OnQueueShutDown when there are no
 * workers. Stopped marks that end under the lock, and the stop callbacks are called after the lock
 * is released.
 */
#include "plugin/async/internal/labor_contractor.h"

#include <algorithm>
#include <mutex>

#include "plugin/async/internal/exception_error.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/trace.h"

namespace AppBackup::Concurrency::Detail {

namespace {
constexpr uint64_t kSiteConstant = 0x7D20E5A9C4613B8F;
}  // namespace

// A fixed pool ignores the idle time-out: its workers wait for tasks without limit.
LaborContractor::LaborContractor(std::shared_ptr<Async::ThreadEnvironment> environment,
                                 uint32_t maximum, bool hire_on_demand,
                                 std::shared_ptr<TaskQueue> queue, uint32_t idle_milliseconds)
    : environment_(std::move(environment)),
      maximum_(maximum),
      HireOnDemand(hire_on_demand),
      Queue(std::move(queue)),
      idle_milliseconds_(hire_on_demand ? idle_milliseconds : kInfiniteWait) {}

LaborContractor::~LaborContractor() {
  bool stopped;
  {
    std::lock_guard guard(lock_);
    stopped = Stopped;
  }
  if (!stopped) StopAndWait();
}

void LaborContractor::OnTaskQueueOverloaded(uint32_t count) { HireWorkers(count); }

void LaborContractor::HireWorkers(uint32_t new_worker_count) {
  try {
    // Zero is treated as a failure and so terminates the queue; callers with nothing to hire must
    // not call.
    if (new_worker_count == 0) {
      ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "HireWorkers", 142),
                           "newWorkerCount");
    }
    std::lock_guard guard(lock_);
    if (Stopped || Workers.size() >= maximum_) return;
    // Caps the request at the free places: with a maximum of 8 and 6 workers, a request for 5
    // hires 2. The check above keeps the subtraction from wrapping.
    const auto count = std::min<std::size_t>(new_worker_count, maximum_ - Workers.size());
    for (std::size_t i = 0; i < count; ++i) {
      std::weak_ptr<LaborContractor> self = shared_from_this();
      // The new thread may already run; it cannot pass the contractor lock before the append.
      Workers.push_back(
          std::make_shared<TaskThreadPoolWorker>(self, Queue, idle_milliseconds_, environment_));
    }
    // A full pool could not act on further reports; listening resumes once a worker has left.
    if (HireOnDemand && Workers.size() == maximum_) StopListening();
    ReapDismissedWorkers();
  } catch (...) {
    const Common::Error error = ErrorFromAnyException(
        TARVO_ERROR_SITE_AT(kSiteConstant, "HireWorkers", 170), "HireWorkers");
    try {
      // Without workers queued tasks might wait for ever, so the queue is ended with the error
      // instead.
      Queue->Terminate(error);
    } catch (...) {
      TraceError(4, error);
    }
  }
}

void LaborContractor::StartWork() {
  bool stopped;
  {
    std::lock_guard guard(lock_);
    stopped = Stopped;
  }
  // A previous stop may still have leaving workers or dismissed ones to join.
  if (stopped) StopAndWait();
  // Rearms the stop callbacks, which fire once per run; this follows the wait, so that the old run
  // cannot use up the new run's signal.
  StopHolder::Reset();
  std::lock_guard guard(lock_);
  // Has to come before the hiring below, since HireWorkers returns at once while Stopped is set.
  Stopped = false;
  if (HireOnDemand) {
    ListenForOverload();
  } else {
    HireWorkers(maximum_);
  }
}

bool LaborContractor::TryGetAnotherWork(TaskThreadPoolWorker& worker) {
  lock_.Lock();
  if (Stopped) return DiscardWorker(worker);
  // The first worker to notice the finished queue ends the run for all: the others leave at their
  // next call through the Stopped check.
  if (Queue->CompleteShutdownIfStopping()) {
    Stopped = true;
    return DiscardWorker(worker);
  }
  if (!HireOnDemand) return DiscardWorker(worker);
  bool result = true;
  try {
    if (worker.PendingTask) {
      ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "TryGetAnotherWork", 262),
                           "!PendingTask.get()");
    }
    auto item = std::make_unique<WorkItem>();
    // A zero wait catches a task queued between the worker's last wait and this lock, which would
    // otherwise lose its taker.
    Queue->TakeTask(*item, 0);
    if (item->task) {
      worker.PendingTask = std::move(item);
      result = false;
    } else {
      // Nothing, or a task completed while queued: its take is reported at once.
      if (item->pending) Queue->FinishTaskRun(*item);
      return DiscardWorker(worker);
    }
    if (!Stopped && HireOnDemand && Workers.size() < maximum_ && !listening_) {
      ListenForOverload();
    }
  } catch (...) {
    lock_.Unlock();
    throw;
  }
  lock_.Unlock();
  return result;
}

bool LaborContractor::DiscardWorker(TaskThreadPoolWorker& worker) {
  try {
    const auto pos = std::find_if(Workers.begin(), Workers.end(),
                                  [&worker](const auto& entry) { return entry.get() == &worker; });
    if (pos == Workers.end()) {
      ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "DiscardWorker", 301),
                           "pos != Workers.end()");
    }
    // Moved, not erased: destroying the worker joins its thread, and this code runs on that very
    // thread.
    dismissed_.splice(dismissed_.end(), Workers, pos);
  } catch (...) {
    lock_.Unlock();
    throw;
  }
  if (Stopped && Workers.empty()) {
    leave_gate_.ReleaseAll();
    lock_.Unlock();
    SignalStopped();
    return true;
  }
  // Example: with a maximum of 4, hiring the fourth worker ended the listening; this departure
  // leaves 3, so it starts again.
  if (!Stopped && HireOnDemand && Workers.size() < maximum_ && !listening_) {
    try {
      ListenForOverload();
    } catch (...) {
      lock_.Unlock();
      throw;
    }
  }
  lock_.Unlock();
  return true;
}

// Must not run on a worker's thread, which would wait for itself. Busy workers leave when they
// next call TryGetAnotherWork, and the last one opens the gate.
void LaborContractor::StopAndWait() {
  bool was_stopped;
  lock_.Lock();
  was_stopped = Stopped;
  Stopped = true;
  StopListening();
  if (Workers.empty()) {
    leave_gate_.ReleaseAll();
    lock_.Unlock();
  } else {
    leave_gate_.Wait(lock_);
  }
  if (!was_stopped) SignalStopped();
  // The list is emptied outside the lock, because a thread being joined may still need the lock to
  // finish leaving.
  std::list<std::shared_ptr<TaskThreadPoolWorker>> dismissed;
  {
    std::lock_guard guard(lock_);
    dismissed.swap(dismissed_);
  }
  dismissed.clear();  // each worker's destruction joins its thread
}

void LaborContractor::OnQueueShutDown() {
  lock_.Lock();
  // With no workers nobody would call TryGetAnotherWork to notice the shutdown, so the run is
  // ended here; otherwise the workers do it.
  if (!Stopped && Workers.empty()) {
    Stopped = true;
    StopListening();
    lock_.Unlock();
    SignalStopped();
    return;
  }
  lock_.Unlock();
}

TaskCallbackRegistration<TaskWorkflowStoppedCallback> LaborContractor::RegisterStoppedCallback(
    std::weak_ptr<TaskWorkflowStoppedCallback> callback) {
  return StopHolder::Register(std::move(callback));
}

std::size_t LaborContractor::GetWorkerCount() {
  std::lock_guard guard(lock_);
  return Workers.size();
}

void LaborContractor::ListenForOverload() {
  // The old entry goes first: a kept one would report every overload once more.
  overload_registration_ = {};
  std::weak_ptr<LaborContractor> self = shared_from_this();
  overload_registration_ = Queue->RegisterOverloadedCallback(self);
  // Set before the backlog is handled: if that hiring fills the pool, StopListening clears the
  // flag and it has to stay cleared.
  listening_ = true;
  // Tasks queued before the listening began.
  const uint32_t backlog = Queue->GetBacklogOverload();
  if (backlog == 0) return;
  try {
    OnTaskQueueOverloaded(backlog);
  } catch (const Common::Error& error) {
    TraceErrorAsDebug(error);
  }
}

void LaborContractor::StopListening() {
  overload_registration_ = {};
  listening_ = false;
}

void LaborContractor::ReapDismissedWorkers() {
  for (auto it = dismissed_.begin(); it != dismissed_.end();) {
    // Only threads that have already ended are joined here, since the contractor lock is held.
    if ((*it)->thread().Wait(0)) {
      it = dismissed_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace AppBackup::Concurrency::Detail
