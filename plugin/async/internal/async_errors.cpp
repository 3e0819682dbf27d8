/*
 * Supplies the framework's shared error objects and the tests that recognise an error by its code.
 * A shared error is built on first request and cached in an atomic pointer, so later requests
 * reuse the same record. The tests walk the chain of causes, so a code still counts after other
 * errors have been wrapped around it.
 */
#include "plugin/async/internal/async_errors.h"

#include <atomic>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"

namespace Async {

namespace {

constexpr uint64_t kSiteConstant = 0x0E6C93B5F2D7A418;

// One of the framework's shared errors: made by the first caller, published by compare-and-swap
// (a loser drops its own copy) and released when the module goes.
class ErrorKind {
 public:
  ErrorKind(uint32_t code, int message) : code_(code), message_(message) {}
  ~ErrorKind() { Common::ReleaseRecordChain(cached_.load()); }

  // Needs no lock: threads that find the cache empty may each build a record, but the exchange
  // lets one be published. The record carries the site of this method, not that of the caller.
  Common::Error Get() {
    ErrorRecord* cached = cached_.load(std::memory_order_acquire);
    if (cached == nullptr) {
      const Common::LineTag site = TARVO_ERROR_SITE_AT(kSiteConstant, "Get", 40);
      Common::Error made = message_ < 0
                               ? InitError(site, code_)
                               : InitErrorWithMessage(site, code_, GetMessageText(message_));
      ErrorRecord* record = made.Detach();
      // When the exchange fails it writes the winner's record into cached, so the return below
      // shares the published one after the local copy is released.
      if (cached_.compare_exchange_strong(cached, record, std::memory_order_acq_rel)) {
        cached = record;
      } else {
        Common::ReleaseRecordChain(record);
      }
    }
    return Common::Error::Share(cached);
  }

 private:
  const uint32_t code_;
  const int message_;  // catalog entry, or -1 for none
  std::atomic<ErrorRecord*> cached_{nullptr};
};

ErrorKind invalid_result(kInvalidResultErrorCode, kMsgAsyncInvalidResult);
ErrorKind canceled(kCanceledErrorCode, kMsgAsyncCanceled);
ErrorKind timeout_service_stopped(kTimeoutServiceStoppedErrorCode, -1);

}  // namespace

Common::Error GetInvalidResultError() { return invalid_result.Get(); }
Common::Error GetCanceledError() { return canceled.Get(); }
Common::Error GetTimeoutServiceStoppedError() { return timeout_service_stopped.Get(); }

// Builds a fresh record on each call, so the site tells where this cancel arose; the code equals
// that of the shared canceled error, and ChainHasCode matches both.
Common::Error MakeCancelError(const Common::LineTag& site) {
  return InitErrorWithMessage(site, kCanceledErrorCode, GetMessageText(kMsgAsyncCanceled));
}

// Goes from the outermost record down through the causes. An empty error has no record and gives
// false.
bool ChainHasCode(const Common::Error& error, uint32_t code) {
  for (const ErrorRecord* record = error.GetRecord(); record != nullptr; record = record->cause) {
    if (record->code == code) return true;
  }
  return false;
}

bool IsExpectedEnd(const Common::Error& error) {
  return ChainHasCode(error, kCanceledErrorCode) ||
         ChainHasCode(error, kTimeoutServiceStoppedErrorCode) ||
         ChainHasCode(error, kRegistryStoppingErrorCode);
}

}  // namespace Async
