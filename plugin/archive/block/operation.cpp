#include "plugin/archive/block/operation.h"

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x5A739AFA4D755099;

// Only a `Common::Error` is caught; a run that leaves by anything else must not keep the state at
// running, or every later `Execute` would report the stale result without running.
class RunningStateGuard {
 public:
  explicit RunningStateGuard(std::atomic<uint32_t>& state) : state_(state) {}
  ~RunningStateGuard() {
    if (!done_) {
      uint32_t running = OperationImpl::kRunning;
      state_.compare_exchange_strong(running, OperationImpl::kFinished);
    }
  }
  void Done() { done_ = true; }

 private:
  std::atomic<uint32_t>& state_;
  bool done_ = false;
};

}  // namespace

Common::Error OperationImpl::Execute() {
  uint32_t state = state_.load();
  // Test and set in one step: a `Cancel` between them would otherwise be overwritten.
  while (state == kCreated || state == kFinished) {
    if (!state_.compare_exchange_weak(state, kRunning)) continue;
    RunningStateGuard guard(state_);
    try {
      result_ = DoExecute();
    } catch (const Common::Error& error) {
      result_ = InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kOperationAbortedError,
                                     GetMessageText(kMsgArchiveOperationAborted));
      SetErrorCause(result_, error);
    }
    guard.Done();
    break;
  }
  const int32_t level = PrepareError();
  event_handler_->ReportError(result_, level);
  return result_;
}

int32_t OperationImpl::PrepareError() {
  uint32_t state = kRunning;
  if (state_.compare_exchange_strong(state, kFinished)) {
    if (result_.HasError()) return kOutcomeFailed;
    result_ = Common::Error();
    return kOutcomeCompleted;
  }
  // Stopped or canceled, before the run or during it.
  const bool stopped = state == kStopped;
  Common::Error outcome = InitErrorWithMessage(
      TARVO_ERROR_SITE(kSiteConstant), stopped ? kOperationStoppedError : kOperationCanceledError,
      GetMessageText(stopped ? kMsgArchiveOperationStopped : kMsgArchiveOperationCanceled));
  if (result_.HasError()) SetErrorCause(outcome, result_);
  result_ = std::move(outcome);
  return kOutcomeStopped;
}

void OperationImpl::SetProgressHandler(ProgressHandler* handler) {
  progress_handler_ = handler != nullptr ? handler : &GetDefaultProgressHandler();
}

void OperationImpl::SetEventHandler(EventHandler* handler) {
  event_handler_ = handler != nullptr ? handler : &GetDefaultEventHandler();
}

void OperationImpl::SetFilter(Filter* filter) {
  filter_ = filter != nullptr ? filter : &GetDefaultFilter();
}

}  // namespace ArchiveApi
