#pragma once
// Holders of weakly registered callbacks that are told once. After NotifyAll every registered
// callback that still exists is told, in registration order and with no lock held; a callback
// registered later is told at once by its own registration. A Common::Error (or memory
// exhaustion) raised by a callback is traced and the others are still told; so is any other
// exception, so one faulty observer never keeps the rest from hearing the signal.

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/exception_trace.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/threads/registrator.h"
#include "plugin/foundation/threads/spin_lock.h"

namespace AppBackup {

namespace Detail {

// The spin lock of a callback holder is the registrator's own, so that a registration removed on
// another thread while the holder is being destroyed never touches freed memory.
class CallbackGuardHolder {
 protected:
  CallbackGuardHolder() = default;
  ~CallbackGuardHolder() = default;
};

template <class Callback>
class CallbackHolderBase : public virtual CallbackGuardHolder {
 public:
  using CallbackRegistrator = Registrator<std::weak_ptr<Callback>, SpinLock>;
  using CallbackRegistration = Registration<std::weak_ptr<Callback>, SpinLock>;

 protected:
  CallbackHolderBase() : registrator_(std::make_shared<CallbackRegistrator>()) {}
  ~CallbackHolderBase() = default;

  SpinLock& HolderLock() const { return *registrator_->lock(); }

  std::shared_ptr<CallbackRegistrator> registrator_;
};

}  // namespace Detail

template <class Callback, void (Callback::*Member)()>
class OnceSignallingCallbackHolder : public Detail::CallbackHolderBase<Callback> {
 public:
  using typename Detail::CallbackHolderBase<Callback>::CallbackRegistration;

  bool IsSignalled() const {
    std::lock_guard guard(this->HolderLock());
    return signalled_;
  }

  CallbackRegistration Register(std::weak_ptr<Callback> callback) {
    bool signalled = false;
    CallbackRegistration registration;
    {
      std::lock_guard guard(this->HolderLock());
      signalled = signalled_;
      registration = this->registrator_->AddLocked(callback);
    }
    if (signalled) {
      if (auto strong = callback.lock()) Notify(*strong);
    }
    return registration;
  }

  // Signals once; later calls do nothing.
  void NotifyAll() {
    {
      std::lock_guard guard(this->HolderLock());
      if (signalled_) return;
      signalled_ = true;
    }
    const std::vector<std::weak_ptr<Callback>> snapshot = this->registrator_->Snapshot();
    for (const auto& weak : snapshot) {
      if (auto strong = weak.lock()) Notify(*strong);
    }
  }

 protected:
  OnceSignallingCallbackHolder() = default;
  ~OnceSignallingCallbackHolder() = default;

 private:
  static void Notify(Callback& callback) {
    try {
      (callback.*Member)();
    } catch (const Common::Error& error) {
      TraceErrorAsDebug(error);
    } catch (const std::bad_alloc&) {
      TraceErrorAsDebug(ErrorFromCurrentException(GetEmptyError()));
    } catch (...) {
      Common::Internal::TraceEscapedException("callback");
    }
  }

  bool signalled_ = false;  // guarded by the holder's lock; the stored notifier
};

}  // namespace AppBackup
