// The session's end: Close drains the operations and the frames and reports the first error;
// Cancel and destruction without Close stop both workers and post nothing more.
#include "plugin/client/internal/batching_session.h"

#include <cstdint>
#include <mutex>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"

namespace AppBackup::Detail {
namespace {

constexpr std::uint64_t kSiteConstant = 0x0A6F3D851BE97C24;

}  // namespace

BatchingClientWriteSession::~BatchingClientWriteSession() {
  std::int32_t expected = 1;
  if (valid_.compare_exchange_strong(expected, 0)) TraceErrorAsDebug(FinishWorkflows(true));
}

void BatchingClientWriteSession::Cancel() {
  canceller_->Cancel();
  cancelled_.store(true, std::memory_order_release);
  const Common::Error error = MakeCanceledError(TARVO_ERROR_SITE(kSiteConstant));
  // The frame queue first: the operation worker may be waiting for room in it; the runner before
  // the worker, so a run dropped from the worker's queue finds nothing left to run.
  frames_.workflow().Terminate(error);
  operations_->Terminate(error);
  operation_workflow_->Terminate(error);
}

void BatchingClientWriteSession::Close() {
  {
    Lock lock(mutex_);
    CheckState(TARVO_ERROR_SITE(kSiteConstant));
    // Checked before draining: an item or blob left open would hold the drain back for ever.
    if (!closings_.Empty()) {
      ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "ItemClosings.empty()");
    }
    if (admission_.AnyOpen()) {
      ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "CurrentBlob.IsNull()");
    }
  }
  operations_->Drain();
  if (const Common::Error error = operations_->GetTerminationError(); error.HasError()) {
    ParkError(error, false);
    throw error;
  }
  {
    Lock lock(mutex_);
    TARVO_CHECK(kSiteConstant, admission_.Idle());
    TARVO_CHECK(kSiteConstant, closings_.Empty());
  }
  SendCurrentFrame();
  std::int32_t expected = 1;
  if (!valid_.compare_exchange_strong(expected, 0)) return;
  if (const Common::Error error = FinishWorkflows(false); error.HasError()) throw error;
}

Common::Error BatchingClientWriteSession::FinishWorkflows(bool drop) {
  {
    std::lock_guard guard(mutex_);
    NotifyWaiters();
  }
  if (drop) {
    const Common::Error canceled = MakeCanceledError(TARVO_ERROR_SITE(kSiteConstant));
    frames_.workflow().Terminate(canceled);
    operations_->Terminate(canceled);
    operation_workflow_->Terminate(canceled);
  }
  operations_->Drain();
  operation_workflow_->Stop();
  operation_registration_ = {};
  frames_.workflow().Stop();
  frame_registration_ = {};
  for (Concurrency::TaskWorkflowTermination* workflow : TerminationSources()) {
    if (Common::Error error = workflow->GetTerminationError(); error.HasError()) return error;
  }
  std::lock_guard guard(mutex_);
  return parked_error_;
}

}  // namespace AppBackup::Detail
