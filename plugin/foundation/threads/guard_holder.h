#pragma once
// Scoped locking for objects guarded by a Mutex or a SpinLock held by value, by pointer or by
// shared pointer. A guard locks on creation and unlocks on destruction; a guard over a null lock
// does nothing. ThreadSafeBase adds the check that a disposed object is not used any more.
//
//   class Cache : protected AppBackup::ThreadSafeBase<AppBackup::SpinLock> {
//     void Put(...) { auto guard = GetGuard(); ... }
//   };

#include <cstdint>
#include <memory>
#include <type_traits>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/foundation/threads/spin_lock.h"

namespace AppBackup {

// Locks a Mutex or SpinLock for its lifetime; null: no locking.
template <class Lockable>
class ScopedGuard {
 public:
  explicit ScopedGuard(Lockable* lock) : lock_(lock) {
    if (lock_ != nullptr) lock_->Lock();
  }
  ~ScopedGuard() {
    if (lock_ != nullptr) lock_->Unlock();
  }
  ScopedGuard(ScopedGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
  ScopedGuard(const ScopedGuard&) = delete;
  ScopedGuard& operator=(const ScopedGuard&) = delete;
  ScopedGuard& operator=(ScopedGuard&&) = delete;

 private:
  Lockable* lock_;
};

namespace Detail {

template <class L>
struct LockTraits {  // held by value
  using Lockable = L;
  static constexpr bool kByPointer = false;
  static Lockable* Get(L& lock) { return &lock; }
};
template <class L>
struct LockTraits<L*> {
  using Lockable = L;
  static constexpr bool kByPointer = true;
  static Lockable* Get(L* lock) { return lock; }
};
template <class L>
struct LockTraits<std::shared_ptr<L>> {
  using Lockable = L;
  static constexpr bool kByPointer = true;
  static Lockable* Get(const std::shared_ptr<L>& lock) { return lock.get(); }
};

}  // namespace Detail

// L: Mutex, SpinLock, a pointer to either, or a shared pointer to either.
template <class L>
class GuardHolder {
 public:
  using Lockable = typename Detail::LockTraits<L>::Lockable;
  using Guard = ScopedGuard<Lockable>;

  GuardHolder() = default;
  explicit GuardHolder(L lock) requires Detail::LockTraits<L>::kByPointer : lock_(std::move(lock)) {
  }

  Guard MakeGuard() const { return Guard(Detail::LockTraits<L>::Get(lock_)); }

 protected:
  mutable L lock_{};
};

// B tells whether the lock is held through a pointer; it follows from L.
template <class L, bool B = Detail::LockTraits<L>::kByPointer>
class ThreadSafeBase : public GuardHolder<L> {
  static_assert(B == Detail::LockTraits<L>::kByPointer, "B must match how L holds the lock");

 public:
  using typename GuardHolder<L>::Guard;
  using GuardHolder<L>::GuardHolder;

 protected:
  Guard GetGuard() const { return this->MakeGuard(); }
  // For state with a validity flag: raises 0x15d0015 "The object is invalid." once the object
  // has been disposed. The flag is read under the lock.
  Guard GetGuard(const bool& is_valid) const {
    Guard guard = this->MakeGuard();
    if (!is_valid) ThrowInvalidObject();
    return guard;
  }

 private:
  [[noreturn]] static void ThrowInvalidObject();
};

template <class L, bool B>
void ThreadSafeBase<L, B>::ThrowInvalidObject() {
  // Site constant of thread_safe_base.
  constexpr std::uint64_t kSiteConstant = 0x7A1C5E0B93D2F641;
  throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "GetGuard", 174),
                             kInvalidObjectErrorCode, GetMessageText(kMsgObjectIsInvalid));
}

}  // namespace AppBackup
