/*
 * Puts one queue and one workers pool behind a single object: tasks, activities, barriers and
 * sequences go to the queue, while starting and stopping go to the pool. A passive hold, opened by
 * Start, keeps the queue active until Stop, Terminate or ReleaseHold ends it. The running_ flag
 * lets one Start through at a time and is also cleared by the pool's stopped callback, so a
 * workflow whose pool has stopped can be started again.
 */
#include "plugin/async/simple_task_workflow.h"

#include <mutex>

#include "plugin/foundation/threads/event.h"

namespace AppBackup::Concurrency {

// Refers to the workflow's own flag, so its registration must end before the workflow's members
// are destroyed.
class SimpleTaskWorkflow::PoolStopCallback : public TaskWorkflowStoppedCallback {
 public:
  explicit PoolStopCallback(std::atomic<uint32_t>& running) : running_(running) {}
  void OnTaskWorkflowStopped() override { running_.exchange(0); }

 private:
  std::atomic<uint32_t>& running_;
};

namespace {

// Owned by shared reference, not by the waiting stack: a notifier that has already locked the
// callback may still set the event after the wait returned.
class SyncCallback : public TaskQueueEmptyCallback {
 public:
  SyncCallback() { InitEvent(event_, false, false); }
  ~SyncCallback() override { DestroyEvent(event_); }
  void OnTaskQueueEmpty() override { SetEvent(event_); }
  void Wait() { WaitEventInfinite(event_); }

 private:
  Event event_;
};

std::shared_ptr<TaskQueue> MakeQueue(const TaskWorkflowSettings& settings) {
  return std::make_shared<TaskQueue>(settings.unbounded ? TaskQueue::kUnbounded
                                                        : settings.capacity);
}

}  // namespace

SimpleTaskWorkflow::SimpleTaskWorkflow(const TaskWorkflowSettings& settings,
                                       uint32_t idle_milliseconds)
    : queue_(MakeQueue(settings)),
      pool_(std::make_shared<TaskWorkersPool>(queue_, settings, idle_milliseconds)),
      stop_callback_(std::make_shared<PoolStopCallback>(running_)) {
  stop_registration_ = pool_->RegisterStoppedCallback(stop_callback_);
}

SimpleTaskWorkflow::~SimpleTaskWorkflow() {
  // The hold goes first so that it does not keep the queue active while the pool is being
  // released. The registration is dropped last, so a stop reported during that release still finds
  // its callback.
  ReplaceHold(nullptr);
  pool_.reset();
  stop_registration_ = {};
}

bool SimpleTaskWorkflow::PushTask(std::shared_ptr<Task> task, bool at_back) {
  return queue_->PushTask(std::move(task), at_back);
}

bool SimpleTaskWorkflow::ForcePushTask(std::shared_ptr<Task> task, bool at_back) {
  return queue_->ForcePushTask(std::move(task), at_back);
}

bool SimpleTaskWorkflow::TryPushTask(std::shared_ptr<Task> task, bool at_back) {
  return queue_->TryPushTask(std::move(task), at_back);
}

bool SimpleTaskWorkflow::BeginActivity(bool passive) { return queue_->BeginActivity(passive); }

bool SimpleTaskWorkflow::EndActivity(bool passive) { return queue_->EndActivity(passive); }

std::shared_ptr<TaskBarrier> SimpleTaskWorkflow::CreateBarrier() {
  // The barrier refers to the queue weakly and does not keep it alive.
  return std::make_shared<TaskBarrier>(std::weak_ptr<TaskConsumer>(queue_));
}

TaskSequence* SimpleTaskWorkflow::CreateSequence(uint32_t at_back) {
  return new TaskSequence(std::weak_ptr<TaskConsumer>(queue_), at_back);
}

void SimpleTaskWorkflow::Start() {
  uint32_t expected = 0;
  // Of several racing callers one changes 0 to 1 and goes on; the others return at once, possibly
  // before the pool has started.
  if (!running_.compare_exchange_strong(expected, 1)) return;
  try {
    pool_->Stop();
    // Not open when the queue is still shut down from the last run; the pool restarts it, and
    // it then shuts down as soon as it is idle.
    ReplaceHold(std::make_unique<ActivityScope>(queue_.get(), true));
    pool_->Start();
  } catch (...) {
    // A start that failed leaves the workflow startable again.
    running_.store(0);
    throw;
  }
  // Set again because the pool's Stop above may have called the stopped callback, which puts the
  // flag back to 0.
  running_.store(1);
}

void SimpleTaskWorkflow::Stop() {
  running_.store(0);
  // The hold must end before the pool is stopped, or the blocking Stop would wait for a queue that
  // this very hold keeps active.
  ReplaceHold(nullptr);
  pool_->Stop();
}

bool SimpleTaskWorkflow::IsRunning() {
  if (running_.load() == 0) return false;
  // More than a query: it may complete a shutdown that is under way, and then reports the workflow
  // as not running.
  return !queue_->CompleteShutdownIfStopping();
}

TaskCallbackRegistration<TaskWorkflowStoppedCallback> SimpleTaskWorkflow::RegisterStoppedCallback(
    std::weak_ptr<TaskWorkflowStoppedCallback> callback) {
  return pool_->RegisterStoppedCallback(std::move(callback));
}

TaskCallbackRegistration<TaskWorkflowTerminationCallback>
SimpleTaskWorkflow::RegisterTerminationCallback(
    std::weak_ptr<TaskWorkflowTerminationCallback> callback) {
  return queue_->RegisterTerminationCallback(std::move(callback));
}

// Leaves running_ as it is; the stopped callback clears it once the pool has stopped.
void SimpleTaskWorkflow::Terminate(const Common::Error& error) {
  queue_->Terminate(error);
  ReplaceHold(nullptr);
}

Common::Error SimpleTaskWorkflow::GetTerminationError() { return queue_->GetTerminationError(); }

void SimpleTaskWorkflow::ReleaseHold() { ReplaceHold(nullptr); }

void SimpleTaskWorkflow::WaitUntilEmpty() {
  auto callback = std::make_shared<SyncCallback>();
  // Declared after the callback, so it is ended before this function gives up its own reference.
  auto registration = queue_->RegisterEmptyCallback(callback);
  callback->Wait();
}

// After the swap the parameter holds the old hold; passing null just ends it. Ending a hold calls
// into the queue, which could lead back here and spin forever on a lock already held.
void SimpleTaskWorkflow::ReplaceHold(std::unique_ptr<ActivityScope> hold) {
  {
    std::lock_guard guard(hold_lock_);
    hold_.swap(hold);
  }
  hold.reset();  // the old hold ends outside the lock
}

}  // namespace AppBackup::Concurrency
