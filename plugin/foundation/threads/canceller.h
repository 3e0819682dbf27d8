#pragma once
// Cancellation. A Canceller is cancelled once and for good; operations poll it with
// CheckCancelled, which raises 0x4000f "Canceled." at the caller's site, and observers register
// CancelCallback objects weakly to be told once. Any thread may check, register, remove and
// cancel; callbacks run with no lock held, so they may do any of these themselves.
//
//   std::shared_ptr<AppBackup::Canceller> canceller = CreateStandardCanceller();
//   auto registration = canceller->RegisterCallback(observer);  // keeps it registered
//   canceller->CheckCancelled(TARVO_ERROR_SITE(kSiteConstant));

#include <cstdint>
#include <memory>

#include "platform/hostcommon/error.h"
#include "plugin/foundation/threads/registrator.h"
#include "plugin/foundation/threads/spin_lock.h"

namespace AppBackup {

class CancelCallback {
 public:
  virtual void OnCancel() = 0;

 protected:
  ~CancelCallback() = default;
};

using CancelRegistration = Registration<std::weak_ptr<CancelCallback>, SpinLock>;

class Cancelable {
 public:
  virtual void Cancel() = 0;
  virtual ~Cancelable() = default;
};

class SelfCanceller {
 public:
  virtual bool IsCancelled() const = 0;
  virtual void CheckCancelled(const Common::LineTag& site) const = 0;
  // A callback registered after cancellation is told before this returns.
  virtual CancelRegistration RegisterCallback(std::weak_ptr<CancelCallback> callback) = 0;
  virtual ~SelfCanceller() = default;
};

class Canceller : public SelfCanceller, public Cancelable {};

inline constexpr std::uint32_t kCanceledErrorCode = 0x4000f;

// Not cancelled, nothing registered; owned by the caller.
std::unique_ptr<Canceller> CreateStandardCanceller();

}  // namespace AppBackup
