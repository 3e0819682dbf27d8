// `AppBackup::Detail::GuardedState<L>`: the lock and disposal state of a thread-safe wrapper.
// Every operation enters through the lock and is refused with 0x15d0015 "The object is invalid."
// once the wrapper is disposed; disposal switches the state once, by compare-and-swap, and lets
// the inner object go under the lock, unless the lock is the wrapper's own (nobody else can hold
// it while the wrapper is destroyed).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#include "plugin/foundation/threads/guard_holder.h"
#include "plugin/items/enumerator_errors.h"

namespace AppBackup::Detail {

template <class L>
class GuardedState : public ThreadSafeBase<L> {
 public:
  GuardedState() = default;
  explicit GuardedState(L lock) requires LockTraits<L>::kByPointer
      : ThreadSafeBase<L>(std::move(lock)) {}

 protected:
  typename ThreadSafeBase<L>::Guard Enter() const {
    CheckNotDisposed(state_.load());
    return this->GetGuard();
  }
  template <class Release>
  void Dispose(Release release) {
    std::optional<typename ThreadSafeBase<L>::Guard> guard;
    if constexpr (LockTraits<L>::kByPointer) guard.emplace(this->GetGuard());
    std::uint32_t live = 1;
    if (state_.compare_exchange_strong(live, 0)) release();
  }

 private:
  std::atomic<std::uint32_t> state_{1};
};

}  // namespace AppBackup::Detail
