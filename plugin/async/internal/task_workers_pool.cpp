/*
 * Ties one task queue to the contractor that staffs it with worker threads. Starting reopens the
 * queue, subscribes to its shutdown and only then lets the contractor begin. The queue's shutdown
 * callback sets an event and informs the contractor; stopping waits for that event, then for the
 * workers. Starting and stopping run under one lock, which the callback does not take.
 */
#include "plugin/async/internal/task_workers_pool.h"

#include <algorithm>
#include <mutex>

#include "plugin/async/internal/exception_error.h"
#include "plugin/async/internal/labor_contractor.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/system/system_info.h"

namespace AppBackup::Concurrency {

namespace {

constexpr uint64_t kSiteConstant = 0x19E4C07B5A2D8F63;
constexpr uint32_t kMinimumAutomaticWorkers = 2;

// An unset count follows the processors but never drops below two: 1 processor gives 2 workers, 8
// give 8. An explicit 1 is kept, while an explicit 0 raises.
uint32_t AdjustWorkersCount(const TaskWorkflowSettings& settings) {
  if (settings.WorkersCount.IsEmpty()) {
    return std::max(kMinimumAutomaticWorkers, GetProcessorCount());
  }
  if (settings.WorkersCount.Get() == 0) {
    ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "AdjustSettings", 61),
                         "settings.WorkersCount.IsNull() || settings.WorkersCount.Get()");
  }
  return settings.WorkersCount.Get();
}

Common::Error ForcedToStop(const char* function, int32_t line) {
  return InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, function, line),
                              kTaskWorkersPoolStoppedErrorCode,
                              GetMessageText(kMsgTaskWorkersPoolForcedToStop));
}

}  // namespace

TaskWorkersPool::TaskWorkersPool(std::shared_ptr<TaskQueue> queue,
                                 const TaskWorkflowSettings& settings, uint32_t idle_milliseconds)
    : Queue(std::move(queue)) {
  if (!Queue)
    ThrowExpressionError(TARVO_ERROR_SITE_AT(kSiteConstant, "TaskWorkersPool", 98), "Queue");
  const uint32_t maximum = AdjustWorkersCount(settings);
  std::shared_ptr<Async::ThreadEnvironment> environment;
  // Captured once, on the constructing thread, so later restarts reuse it; without an accessor it
  // stays null.
  if (settings.environment_accessor) environment = settings.environment_accessor->Capture();
  contractor_ = std::make_shared<Detail::LaborContractor>(
      std::move(environment), maximum, settings.HireOnDemand, Queue, idle_milliseconds);
  InitEvent(stopped_, true, true);
}

TaskWorkersPool::~TaskWorkersPool() {
  {
    std::lock_guard guard(lock_);
    shutdown_registration_ = {};
    started_ = false;
  }
  // A queue that has already shut down ignores it.
  Queue->Terminate(ForcedToStop("~TaskWorkersPool", 301));
  // Runs after lock_ is released, and before the event that the shutdown callback sets is
  // destroyed.
  contractor_->StopAndWait();
  DestroyEvent(stopped_);
}

void TaskWorkersPool::Start() {
  std::lock_guard guard(lock_);
  if (!started_) DoStart();
}

void TaskWorkersPool::DoStart() {
  try {
    Queue->Restart();
    // Reset before registering: a queue that shuts down at once tells the registration at once.
    ResetEvent(stopped_);
    // A weak reference, so the registration does not keep the pool alive.
    std::weak_ptr<TaskQueueShutdownCallback> self =
        std::static_pointer_cast<TaskQueueShutdownCallback>(shared_from_this());
    shutdown_registration_ = Queue->RegisterShutdownCallback(self);
    started_ = true;
    contractor_->StartWork();
  } catch (...) {
    const Common::Error error =
        Detail::ErrorFromAnyException(TARVO_ERROR_SITE_AT(kSiteConstant, "DoStart", 170), "Start");
    shutdown_registration_ = {};
    started_ = false;
    Queue->Terminate(ForcedToStop("DoStart", 176));
    // The registration is already dropped, so the callback can't be relied on to set the event;
    // left unset, a later Stop would wait for ever holding lock_.
    SetEvent(stopped_);
    contractor_->StopAndWait();
    throw error;
  }
}

void TaskWorkersPool::Stop() {
  std::lock_guard guard(lock_);
  // Returns at once if the pool was never started, since the event is created set.
  WaitEventInfinite(stopped_);
  shutdown_registration_ = {};
  started_ = false;
  contractor_->StopAndWait();
}

bool TaskWorkersPool::IsRunning() {
  std::lock_guard guard(lock_);
  // Stays true after the queue shuts down by itself, until Stop clears it.
  return started_;
}

TaskCallbackRegistration<TaskWorkflowStoppedCallback> TaskWorkersPool::RegisterStoppedCallback(
    std::weak_ptr<TaskWorkflowStoppedCallback> callback) {
  return contractor_->RegisterStoppedCallback(std::move(callback));
}

// Must not take lock_: Stop holds it while waiting for this very event.
void TaskWorkersPool::OnTaskQueueShutDown(Common::Error) {
  SetEvent(stopped_);
  contractor_->OnQueueShutDown();
}

std::size_t TaskWorkersPool::TEST_GetWorkerCount() { return contractor_->GetWorkerCount(); }

}  // namespace AppBackup::Concurrency
