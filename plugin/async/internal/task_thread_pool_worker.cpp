#include "plugin/async/internal/task_thread_pool_worker.h"

#include "plugin/async/internal/exception_error.h"
#include "plugin/async/internal/labor_contractor.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"

namespace AppBackup::Concurrency::Detail {

namespace {

constexpr uint64_t kTaskSiteConstant = 0x5E83B7D1069C2A4F;
constexpr uint64_t kWorkerSiteConstant = 0x0F4A6C9E2B85D713;
constexpr uint32_t kTaskFailedErrorCode = 0x15D0323;
// A failure nobody handled, traced as such.
constexpr int32_t kUnhandledTraceLevel = 4;
constexpr int32_t kWarningTraceLevel = 3;
constexpr int32_t kDebugTraceLevel = 1;

// Ends the queue's work with what escaped a run; never throws.
void TerminateWithCurrentException(TaskQueue& queue, int32_t trace_level) {
  const Common::Error error = ErrorFromAnyException(
      TARVO_ERROR_SITE_AT(kWorkerSiteConstant, "WorkerThreadMain", 88), "WorkerThreadMain");
  TraceError(trace_level, error);
  try {
    queue.Terminate(error);
  } catch (...) {
    TraceError(kUnhandledTraceLevel,
               ErrorFromAnyException(
                   TARVO_ERROR_SITE_AT(kWorkerSiteConstant, "WorkerThreadMain", 95), "Terminate"));
  }
}

}  // namespace

Common::Error ExecuteFailure() {
  Common::Error cause;
  try {
    throw;
  } catch (const Common::Error& error) {
    cause = error;
  } catch (...) {
    // Only a Common::Error is a task's way to fail; anything else is reported on the way.
    cause = ErrorFromAnyException(TARVO_ERROR_SITE_AT(kTaskSiteConstant, "Execute", 52), "Execute");
    TraceError(kWarningTraceLevel, cause);
  }
  Common::Error error =
      InitErrorWithMessage(TARVO_ERROR_SITE_AT(kTaskSiteConstant, "Execute", 55),
                           kTaskFailedErrorCode, GetMessageText(kMsgFailedToExecuteTask));
  SetErrorCause(error, cause);
  // A host may show the first line alone: what the task met belongs in it.
  const std::u16string cause_text = GetCauseText(error);
  return cause_text.empty() ? error : AppendToErrorText(error, u" " + cause_text);
}

void RunTakenTask(Task& task) {
  if (!task.BeginRun()) return;
  try {
    task.Execute();
  } catch (...) {
    task.HandleError(ExecuteFailure());
  }
  task.EndRun();
}

TaskThreadPoolWorker::TaskThreadPoolWorker(std::weak_ptr<LaborContractor> contractor,
                                           std::shared_ptr<TaskQueue> queue,
                                           uint32_t idle_milliseconds,
                                           std::shared_ptr<Async::ThreadEnvironment> environment)
    : contractor_(std::move(contractor)),
      Queue(std::move(queue)),
      idle_milliseconds_(idle_milliseconds) {
  thread_ = Async::StartThreadWithEnvironment(ThreadMain, this, Common::kNormalPriority,
                                              std::move(environment));
}

TaskThreadPoolWorker::~TaskThreadPoolWorker() {
  thread_->Wait();
  if (PendingTask) FinishIfPending(*PendingTask);
}

void TaskThreadPoolWorker::FinishIfPending(WorkItem& item) {
  if (item.pending) Queue->FinishTaskRun(item);
  item.task.reset();
}

std::int32_t TaskThreadPoolWorker::ThreadMain(void* raw) {
  auto* worker = static_cast<TaskThreadPoolWorker*>(raw);
  // Whatever escapes ends the queue's work, so every worker leaves and the pool can stop; a
  // second failure (the contractor's bookkeeping itself is broken) gives up on this thread.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      worker->Run();
      return 0;
    } catch (...) {
      TerminateWithCurrentException(*worker->Queue, kUnhandledTraceLevel);
    }
  }
  return -1;
}

void TaskThreadPoolWorker::Run() {
  for (;;) {
    std::unique_ptr<WorkItem> held = std::move(PendingTask);
    bool go_on = true;
    if (held) {
      if (RunWorkItem(*held)) {
        held.reset();
      } else {
        go_on = false;
      }
    }
    while (go_on) {
      WorkItem item;
      try {
        Queue->TakeTask(item, idle_milliseconds_);
        go_on = RunWorkItem(item);
      } catch (...) {
        FinishIfPending(item);
        throw;
      }
      FinishIfPending(item);
    }
    bool dismissed = true;
    try {
      if (auto contractor = contractor_.lock()) dismissed = contractor->TryGetAnotherWork(*this);
    } catch (...) {
      if (held) FinishIfPending(*held);
      throw;
    }
    if (held) FinishIfPending(*held);
    if (dismissed) return;
  }
}

bool TaskThreadPoolWorker::RunWorkItem(WorkItem& item) {
  if (!item.pending) return item.result;
  if (!item.task) return Queue->FinishTaskRun(item);
  try {
    RunTakenTask(*item.task);
  } catch (...) {
    // The task's own error handling gave up: the whole workflow ends with its error.
    TerminateWithCurrentException(*Queue, kDebugTraceLevel);
    return false;
  }
  return Queue->FinishTaskRun(item);
}

}  // namespace AppBackup::Concurrency::Detail
