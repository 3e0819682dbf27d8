#pragma once
// Holders of weakly registered callbacks that are told once. After NotifyAll every registered
// callback that still exists is told, in registration order and with no lock held; a callback
// registered later is told at once by its own registration, with the stored arguments, until
// Reset forgets the signal. A Common::Error (or memory
// exhaustion) raised by a callback is traced and the others are still told; so is any other
// exception, so one faulty observer never keeps the rest from hearing the signal.

#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <tuple>
#include <type_traits>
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

namespace Detail {

// The arguments of a callback operation, stored by value with the signal.
template <auto Member>
struct SignalArguments;
template <class Callback, class... Args, void (Callback::*Member)(Args...)>
struct SignalArguments<Member> {
  using Tuple = std::tuple<std::decay_t<Args>...>;
};

}  // namespace Detail

// Member: a callback operation returning nothing; its arguments are stored with the signal, so a
// late registration hears the same values.
template <class Callback, auto Member>
class OnceSignallingCallbackHolder : public Detail::CallbackHolderBase<Callback> {
 public:
  using typename Detail::CallbackHolderBase<Callback>::CallbackRegistration;
  using Arguments = typename Detail::SignalArguments<Member>::Tuple;

  bool IsSignalled() const {
    std::lock_guard guard(this->HolderLock());
    return signal_.has_value();
  }

  CallbackRegistration Register(std::weak_ptr<Callback> callback) {
    std::optional<Arguments> signal;
    CallbackRegistration registration;
    {
      std::lock_guard guard(this->HolderLock());
      signal = signal_;
      registration = this->registrator_->AddLocked(callback);
    }
    if (signal) {
      if (auto strong = callback.lock()) Notify(*strong, *signal);
    }
    return registration;
  }

  // Signals once; later calls do nothing until Reset.
  template <typename... Args>
  void NotifyAll(const Args&... arguments) {
    Arguments signal(arguments...);
    {
      std::lock_guard guard(this->HolderLock());
      if (signal_) return;
      signal_.emplace(signal);
    }
    const std::vector<std::weak_ptr<Callback>> snapshot = this->registrator_->Snapshot();
    for (const auto& weak : snapshot) {
      if (auto strong = weak.lock()) Notify(*strong, signal);
    }
  }

  // Forgets the signal: callbacks registered from now on wait for the next NotifyAll.
  void Reset() {
    std::optional<Arguments> dropped;
    std::lock_guard guard(this->HolderLock());
    dropped.swap(signal_);
  }

 protected:
  OnceSignallingCallbackHolder() = default;
  ~OnceSignallingCallbackHolder() = default;

 private:
  static void Notify(Callback& callback, const Arguments& signal) {
    try {
      std::apply([&callback](const auto&... values) { (callback.*Member)(values...); }, signal);
    } catch (const Common::Error& error) {
      TraceErrorAsDebug(error);
    } catch (const std::bad_alloc&) {
      TraceErrorAsDebug(ErrorFromCurrentException(GetEmptyError()));
    } catch (...) {
      Common::Internal::TraceEscapedException("callback");
    }
  }

  std::optional<Arguments> signal_;  // guarded by the holder's lock; set once signalled
};

}  // namespace AppBackup
