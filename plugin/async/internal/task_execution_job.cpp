/*
 * Runs a task on a pool thread and reports its end to a handler, while other threads may cancel
 * it. Start gives the job a reference to itself and starts ThreadMain, which calls TryPerform and,
 * through it, Run. TryPerform and Cancel compete for one atomic state: if the cancel wins before
 * the run, the handler hears a cancel error and the task is not executed; otherwise Run reports
 * the result. The pool shares each thread handle with the job, so it can still wait for threads
 * whose jobs have let go.
 */
#include "plugin/async/internal/task_execution_job.h"

#include <algorithm>
#include <mutex>

#include "plugin/async/internal/async_errors.h"
#include "plugin/async/internal/exception_error.h"
#include "plugin/async/internal/operation_description.h"
#include "plugin/async/internal/thread_environment_scope.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/threads/core_thread_pool.h"

namespace Async {

namespace {

constexpr uint64_t kSiteConstant = 0x6A3D0F98B1C2E475;
// Bit 3 * new + old: idle to performing, idle to cancelled, performing to cancelled.
constexpr uint8_t kCancellationPolicy = 0xC8;
// These values select bits in kCancellationPolicy, so renumbering a state means working the mask
// out again.
constexpr uint32_t kIdle = 0;
constexpr uint32_t kPerforming = 1;
constexpr uint32_t kCancelled = 2;

}  // namespace

bool CancellationControl::Swap(uint32_t from, uint32_t to) {
  // Idle to performing is bit 3 * 1 + 0 = 3, which is set in 0xC8. Performing to idle is bit 3 * 0
  // + 1 = 1, which is clear, so that move is refused.
  if ((kCancellationPolicy & (1u << (3 * to + from))) == 0) return false;
  // On failure the exchange writes the current state into the local copy of from only, which is
  // why the callers load the state again.
  return state_.compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

bool CancellationControl::TryPerform() {
  for (;;) {
    switch (state_.load(std::memory_order_acquire)) {
      case kIdle:
        if (Swap(kIdle, kPerforming)) {
          Run();
          return true;
        }
        // The state changed between the load and the swap, so the loop looks again.
        break;
      case kCancelled:
        return false;
      default:
        SafeAssertFailed("!\"Client logic broken: multiple TryPerform()\"", "cancellation_control",
                         40);
        return false;
    }
  }
}

void CancellationControl::Cancel() {
  for (;;) {
    switch (state_.load(std::memory_order_acquire)) {
      case kIdle:
        if (Swap(kIdle, kCancelled)) return CancelBeforeRun();
        break;
      case kPerforming:
        // A finished run leaves the state at performing, so a late Cancel also comes here.
        // CancelWhileRunning then calls the task only if something still holds it.
        if (Swap(kPerforming, kCancelled)) return CancelWhileRunning();
        break;
      default:
        return;
    }
  }
}

namespace {

// The job's handle of a thread whose real handle the system pool keeps as well.
class SharedThreadAccessor : public Common::ThreadAccessor {
 public:
  explicit SharedThreadAccessor(std::shared_ptr<Common::ThreadAccessor> thread)
      : thread_(std::move(thread)) {}
  void Wait() override { thread_->Wait(); }
  bool Wait(std::uint32_t milliseconds) override { return thread_->Wait(milliseconds); }
  std::int32_t Terminate() override { return thread_->Terminate(); }
  pthread_t GetHandle() override { return thread_->GetHandle(); }
  std::int32_t SetPriority(std::int32_t level) override { return thread_->SetPriority(level); }
  std::int32_t GetPriority() override { return thread_->GetPriority(); }
  std::int32_t GetExitCode() override { return thread_->GetExitCode(); }

 private:
  const std::shared_ptr<Common::ThreadAccessor> thread_;
};

}  // namespace

SystemThreadPool::~SystemThreadPool() { WaitForThreads(); }

void SystemThreadPool::WaitForThreads() {
  std::vector<std::shared_ptr<Common::ThreadAccessor>> threads;
  {
    std::lock_guard guard(lock_);
    // The handles are taken out first so that the waits run without lock_, which a task still
    // running would need to start another thread.
    threads.swap(threads_);
  }
  for (const auto& thread : threads) thread->Wait();
}

std::unique_ptr<Common::ThreadAccessor> SystemThreadPool::StartThread(
    Common::ThreadFunction function, void* argument) {
  std::shared_ptr<Common::ThreadAccessor> thread =
      Common::CreateImpersonatedThread(function, argument, Common::kNormalPriority);
  // Declared outside the locked block, so the finished handles are dropped after lock_ is
  // released.
  std::vector<std::shared_ptr<Common::ThreadAccessor>> finished;
  {
    std::lock_guard guard(lock_);
    // Threads that have returned go back to the core pool once their handles are dropped.
    auto done = std::stable_partition(threads_.begin(), threads_.end(),
                                      [](const auto& t) { return !t->Wait(0); });
    // A thread for which Wait(0) is true goes behind done. Running A, finished B and running C
    // become A, C, B, and only B is moved out.
    finished.assign(std::make_move_iterator(done), std::make_move_iterator(threads_.end()));
    threads_.erase(done, threads_.end());
    threads_.push_back(thread);
  }
  return std::make_unique<SharedThreadAccessor>(std::move(thread));
}

namespace Detail {

// task_watch_ lets Cancel reach the task without touching task_, which Run empties on another
// thread, and without prolonging the task's life.
TaskExecutionJob::TaskExecutionJob(std::shared_ptr<ThreadTask> task,
                                   ThreadEnvironmentAccessor& accessor,
                                   std::shared_ptr<ThreadEnvironment> environment,
                                   ActionHandler& handler, StackService& stack_service)
    : task_(std::move(task)),
      task_watch_(task_),
      accessor_(accessor),
      environment_(std::move(environment)),
      handler_(handler),
      stack_service_(stack_service),
      stack_(stack_service.CreateStack()) {}

TaskExecutionJob::~TaskExecutionJob() = default;

void TaskExecutionJob::Start(std::shared_ptr<TaskExecutionJob> self, SystemThreadPool& pool) {
  // Set before the thread exists, because ThreadMain or Run takes it over and it keeps the job
  // alive until then.
  self_ = std::move(self);
  // ReleaseThread takes the same lock, so it cannot run before the handle is stored and leave that
  // handle behind in the job.
  std::lock_guard guard(thread_lock_);
  try {
    thread_ = pool.StartThread(ThreadMain, this);
  } catch (...) {
    // The thread will never let it go; the caller still holds the job.
    self_.reset();
    // The caller learns of the failure from the exception; the handler is not called.
    throw;
  }
}

void TaskExecutionJob::ReleaseThread() {
  // Declared before the guard and so destroyed after it, which drops the handle outside the lock.
  // A second call just swaps two null pointers.
  std::unique_ptr<Common::ThreadAccessor> thread;
  std::lock_guard guard(thread_lock_);
  thread.swap(thread_);
}

std::int32_t TaskExecutionJob::ThreadMain(void* raw) {
  auto* job = static_cast<TaskExecutionJob*>(raw);
  // Start has stored the accessor by now: it holds the lock across the thread's start.
  { std::lock_guard guard(job->thread_lock_); }
  // After a true result the job may already be destroyed, since Run drops the self reference when
  // it returns. Nothing may use job on that path.
  if (!job->TryPerform()) {
    // Cancelled before the run: the self reference is released here, the last use of the job.
    std::shared_ptr<TaskExecutionJob> self = std::move(job->self_);
  }
  return 0;
}

void TaskExecutionJob::Run() {
  // Declared first so that it is released last: the job's members are used until the end of Run.
  std::shared_ptr<TaskExecutionJob> self = std::move(self_);
  std::shared_ptr<ThreadTask> task = std::move(task_);
  DebugTraceTextDescription description(
      TARVO_ERROR_SITE_AT(kSiteConstant, "Run", 90), kWorkExecutionErrorCode,
      GetMessageText(kMsgAsyncWorkException), GetMessageText(kMsgAsyncWorkStdException),
      GetMessageText(kMsgAsyncWorkUnknownException));
  Common::Error result;
  try {
    result = SafeCall([this, &task] { ExecuteTask(*stack_, *task); }, description);
  } catch (const std::exception& exception) {
    // Any exception ends here: the handler must hear of the run, or its job would never end.
    result = description.DescribeStdException(exception);
  } catch (...) {
    result = description.DescribeUnknownException();
  }
  // Done before Completed, so the handler is called when the job no longer holds a thread handle.
  ReleaseThread();
  try {
    // A cancel during the run only asks the task to stop. The handler still hears the outcome from
    // here, so the two paths never both call it.
    handler_.Completed(result);
  } catch (...) {
    // The handler has had its call and no one else waits for this error, so it is traced and goes
    // no further.
    TraceError(4, AppBackup::Concurrency::Detail::ErrorFromAnyException(
                      TARVO_ERROR_SITE_AT(kSiteConstant, "Run", 110), "Completed"));
  }
  task.reset();
}

void TaskExecutionJob::ExecuteTask(Stack& stack, ThreadTask& task) {
  stack_service_.SetParentStack(&stack);
  // Clears the slot even when Execute throws. Pool threads are used again, and a parent left
  // behind would make the next SetParentStack assert. The environment scope is declared later, so
  // it ends before this.
  struct ClearParent {
    StackService& service;
    ~ClearParent() { service.ClearParentStack(); }
  } clear{stack_service_};
  ThreadEnvironmentScope scope(&accessor_, environment_);
  task.Execute();
}

void TaskExecutionJob::CancelWhileRunning() {
  // The locked pointer keeps the task alive through Cancel even if Run drops its own reference
  // meanwhile.
  if (auto task = task_watch_.lock()) task->Cancel();
}

void TaskExecutionJob::CancelBeforeRun() {
  // The thread may not have reached TryPerform yet. It will get false there and only release the
  // self reference, so the handler is told here, on the cancelling thread.
  ReleaseThread();
  handler_.Completed(MakeCancelError(TARVO_ERROR_SITE_AT(kSiteConstant, "CancelBeforeRun", 150)));
}

}  // namespace Detail

}  // namespace Async
