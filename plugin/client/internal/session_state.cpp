// The session's state: whether it still takes calls, and the first error its workers met, kept and
// thrown by every later call.
#include "plugin/client/internal/batching_session.h"

#include <mutex>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace AppBackup::Detail {
namespace {

constexpr std::uint64_t kSiteConstant = 0x71D4B9E3068A2C5F;

}  // namespace

Common::Error MakeCanceledError(const Common::LineTag& site) {
  return InitErrorWithMessage(site, kCanceledErrorCode, GetMessageText(kMsgCanceled));
}

void BatchingClientWriteSession::CheckState(const Common::LineTag& site) {
  CheckNotNull(static_cast<std::uint32_t>(valid_.load()), site);
  // Before the kept error: a cancelled session reports the cancellation, not the failures of the
  // work it cut short.
  CheckCancelled(site);
  if (parked_error_.HasError()) throw parked_error_;
}

void BatchingClientWriteSession::CheckStateLocked(const Common::LineTag& site) {
  // The worker checks before every operation; it takes the mutex only when there is an error to
  // read, so it does not queue behind callers that hold the mutex while they push.
  CheckNotNull(static_cast<std::uint32_t>(valid_.load()), site);
  CheckCancelled(site);
  if (!error_parked_.load(std::memory_order_acquire)) return;
  std::lock_guard guard(mutex_);
  CheckState(site);
}

void BatchingClientWriteSession::ParkError(const Common::Error& error, bool replace) {
  std::lock_guard guard(mutex_);
  if (replace || !parked_error_.HasError()) StoreParkedError(error);
}

void BatchingClientWriteSession::StoreParkedError(const Common::Error& error) {
  parked_error_ = error;
  if (error.HasError()) error_parked_.store(true, std::memory_order_release);
}

void BatchingClientWriteSession::ThrowRefusal(Concurrency::TaskWorkflowTermination& workflow,
                                              const Common::LineTag& site) {
  canceller_->CheckCancelled(site);
  Common::Error error = workflow.GetTerminationError();
  if (!error.HasError()) error = MakeCanceledError(site);
  ParkError(error, true);
  throw error;
}

void BatchingClientWriteSession::ThrowTerminationErrorIfAny() {
  for (Concurrency::TaskWorkflowTermination* workflow : TerminationSources()) {
    const Common::Error error = workflow->GetTerminationError();
    if (!error.HasError()) continue;
    ParkError(error, true);
    throw error;
  }
}

void BatchingClientWriteSession::OnTaskWorkflowTerminated(Common::Error error) {
  std::lock_guard guard(mutex_);
  if (!parked_error_.HasError() && error.HasError()) StoreParkedError(error);
  NotifyWaiters();
}

}  // namespace AppBackup::Detail
