/*
 * Provides the standard canceller by joining the Canceller interface to a callback holder that
 * signals once. Cancelling notifies through the holder and both queries read the holder's signal,
 * so no second flag has to be kept in step.
 */
#include "plugin/foundation/threads/canceller.h"

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/threads/once_signalling_callback_holder.h"

namespace AppBackup {

namespace {

class StandardCanceller
    : public Canceller,
      public OnceSignallingCallbackHolder<CancelCallback, &CancelCallback::OnCancel> {
 public:
  bool IsCancelled() const override { return IsSignalled(); }

  void CheckCancelled(const Common::LineTag& site) const override {
    if (IsSignalled()) {
      // Uses the caller's site, so the error points to the place that checked for cancellation.
      throw InitErrorWithMessage(site, kCanceledErrorCode, GetMessageText(kMsgCanceled));
    }
  }

  CancelRegistration RegisterCallback(std::weak_ptr<CancelCallback> callback) override {
    return Register(std::move(callback));
  }

  void Cancel() override { NotifyAll(); }
};

}  // namespace

std::unique_ptr<Canceller> CreateStandardCanceller() {
  return std::make_unique<StandardCanceller>();
}

}  // namespace AppBackup
