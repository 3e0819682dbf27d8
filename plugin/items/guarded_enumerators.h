// Enumerators that guard their source: `ThreadSafeDataEnumerator` serialises each operation (not
// a sequence of them) under its own lock and refuses use once disposed (0x15d0015);
// `DataEnumeratorWithCancelSupport` polls a canceller before each operation.
#pragma once

#include <memory>
#include <utility>

#include "plugin/foundation/threads/canceller.h"
#include "plugin/foundation/threads/spin_lock.h"
#include "plugin/items/enumerator_source.h"
#include "plugin/items/internal/guarded_state.h"

namespace AppBackup::Detail {

// `GuardedState` supplies the lock and the disposal state, and this class puts both in front of
// one source. An operation first enters, which refuses a disposed wrapper and then takes the lock,
// and it holds the guard until it returns.
template <class T, class Lock = SpinLock>
class ThreadSafeDataEnumerator : public DataEnumerator<T>, public GuardedState<Lock> {
 public:
  explicit ThreadSafeDataEnumerator(EnumeratorHolder<T> source) : source_(std::move(source)) {}
  ~ThreadSafeDataEnumerator() override {
    // The state goes from 1 to 0 before the source is released, and the swap succeeds once, so the
    // release cannot run twice.
    this->Dispose([this] { source_.Release(); });
  }

  bool IsValid() const override {
    auto guard = this->Enter();
    return source_->IsValid();
  }
  T GetValue() const override {
    auto guard = this->Enter();
    // The result is built before the guard is destroyed, so a T returned by value is copied under
    // the lock.
    return source_->GetValue();
  }
  void MoveNext() override {
    auto guard = this->Enter();
    source_->MoveNext();
  }

 private:
  EnumeratorSource<T> source_;
};

// Adds no lock. The canceller is dereferenced without a check, so it must not be null.
template <class T>
class DataEnumeratorWithCancelSupport : public DataEnumerator<T> {
 public:
  DataEnumeratorWithCancelSupport(EnumeratorHolder<T> source,
                                  std::shared_ptr<const SelfCanceller> canceller)
      : source_(std::move(source)), canceller_(std::move(canceller)) {}

  bool IsValid() const override {
    canceller_->CheckCancelled(GetCancelSite("IsValid"));
    return source_->IsValid();
  }
  T GetValue() const override {
    canceller_->CheckCancelled(GetCancelSite("GetValue"));
    return source_->GetValue();
  }
  void MoveNext() override {
    // Polled before the source is touched: if the check throws, the source has not moved.
    canceller_->CheckCancelled(GetCancelSite("MoveNext"));
    source_->MoveNext();
  }

 private:
  EnumeratorSource<T> source_;
  std::shared_ptr<const SelfCanceller> canceller_;
};

}  // namespace AppBackup::Detail
