// `AppBackup::CallbackHolder`: weakly registered callbacks that are told every time the holder
// notifies, with the notification's arguments, in registration order and with no lock held. A
// `Common::Error` or memory exhaustion raised by a callback is traced at level 1 and the others
// are still told; any other exception propagates to the notifier. Thread-safe.
//
//   class Queue : private AppBackup::CallbackHolder<OverloadedCallback,
//                                                   &OverloadedCallback::OnOverloaded> { ... };
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/threads/once_signalling_callback_holder.h"

namespace AppBackup {

template <class Callback, auto Member>
class CallbackHolder : public Detail::CallbackHolderBase<Callback> {
 public:
  using typename Detail::CallbackHolderBase<Callback>::CallbackRegistration;

  // The callback stays registered while the returned registration lives.
  CallbackRegistration Register(std::weak_ptr<Callback> callback) {
    return this->registrator_->Add(std::move(callback));
  }

  template <typename... Args>
  void NotifyAll(const Args&... arguments) {
    // Queues notify on every push; with nobody registered that costs no lock.
    if (this->registrator_->IsEmpty()) return;
    const std::vector<std::weak_ptr<Callback>> snapshot = this->registrator_->Snapshot();
    for (const auto& weak : snapshot) {
      const std::shared_ptr<Callback> strong = weak.lock();
      if (!strong) continue;
      try {
        ((*strong).*Member)(arguments...);
      } catch (const Common::Error& error) {
        TraceErrorAsDebug(error);
      } catch (const std::bad_alloc&) {
        TraceErrorAsDebug(ErrorFromCurrentException(GetEmptyError()));
      }
    }
  }

 protected:
  CallbackHolder() = default;
  ~CallbackHolder() = default;
};

}  // namespace AppBackup
