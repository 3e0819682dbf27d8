// Values computed on first demand and then kept, and registries of such values by key.
//
// `LazyValueGeneratorBase<T>` computes once and keeps the value, or the first failure, which it
// raises again on every later call; `LazyValueGenerator<T>` computes through a function object.
// `ThreadSafeValueGenerator<G, L>` calls a generator under a lock: `SpinLock*` (null: no locking),
// `std::shared_ptr<SpinLock>`, or a `Mutex` of its own. `PrototypedValueGenerator<T>` hands out
// copies of one value. `ValueRegistry<K, V>` is the keyed interface; `Detail::CachingFactory`
// computes one value per key and keeps them all; `Detail::ThreadSafeValueRegistry` locks one.
//
// A spin lock is not re-entrant: a computation under one never reaches a wrapper it guards.
// Lazy generators and caching factories take no lock of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/rethrow_stored_error.h"
#include "plugin/foundation/system/pointer_variant.h"
#include "plugin/foundation/system/value_generator.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/foundation/threads/spin_lock.h"
#include "plugin/items/internal/guarded_state.h"

namespace AppBackup {

template <class T>
class LazyValueGeneratorBase : public ValueGenerator<T> {
 public:
  // `value` is reset first, so a failure leaves it empty (0, an empty vector or pointer, a
  // default uid). A kept failure is raised again without computing: a Common::Error as it was,
  // std::bad_alloc as the out-of-memory error 0xfff2. Other exceptions keep nothing.
  void GetValue(T& value) override {
    value = T{};
    if (failure_.HasError()) RethrowStoredError(failure_);
    if (!kept_) {
      T fresh{};
      try {
        Generate(fresh);
      } catch (const Common::Error& error) {
        failure_ = error;
        throw;
      } catch (const std::bad_alloc&) {
        failure_ = ErrorFromCurrentException(GetEmptyError());
        throw;
      }
      kept_.emplace(std::move(fresh));
    }
    value = *kept_;
  }

 protected:
  // Computes the value; called only by GetValue.
  virtual void Generate(T& value) = 0;

 private:
  std::optional<T> kept_;
  Common::Error failure_;
};

template <class T>
class LazyValueGenerator : public LazyValueGeneratorBase<T> {
 public:
  explicit LazyValueGenerator(std::function<T()> compute) : compute_(std::move(compute)) {}

 protected:
  void Generate(T& value) override { value = compute_(); }

 private:
  std::function<T()> compute_;
};

template <class T>
class PrototypedValueGenerator : public ValueGenerator<T> {
 public:
  explicit PrototypedValueGenerator(T prototype) : prototype_(std::move(prototype)) {}
  void GetValue(T& value) override { value = prototype_; }

 private:
  const T prototype_;
};

template <class K, class V>
class ValueRegistry {
 public:
  virtual V GetValue(const K& key) = 0;
  virtual ~ValueRegistry() = default;
};

namespace Detail {

template <class T>
T GeneratedType(ValueGenerator<T>*);
template <class G>
using GeneratedValue = decltype(GeneratedType(static_cast<G*>(nullptr)));

}  // namespace Detail

template <class G, class L>
class ThreadSafeValueGenerator : public ValueGenerator<Detail::GeneratedValue<G>>,
                                 public Detail::GuardedState<L> {
 public:
  using T = Detail::GeneratedValue<G>;

  // Over a lock held elsewhere (a null SpinLock* locks nothing).
  ThreadSafeValueGenerator(L lock,
                           std::unique_ptr<G> inner) requires Detail::LockTraits<L>::kByPointer
      : Detail::GuardedState<L>(std::move(lock)),
        inner_(std::move(inner)) {}
  // Over a mutex of its own.
  explicit ThreadSafeValueGenerator(std::unique_ptr<G> inner) requires(
      !Detail::LockTraits<L>::kByPointer)
      : inner_(std::move(inner)) {}
  ~ThreadSafeValueGenerator() override {
    this->Dispose([this] { inner_.reset(); });
  }

  // The whole computation runs under the lock, so every value guarded by it waits meanwhile.
  void GetValue(T& value) override {
    auto guard = this->Enter();
    inner_->GetValue(value);
  }

 private:
  std::unique_ptr<G> inner_;
};

namespace Detail {

template <class K, class V, class F, class Less = std::less<K>>
class CachingFactory : public ValueRegistry<K, V> {
 public:
  explicit CachingFactory(F factory) : factory_(std::move(factory)) {}

  // A failing factory leaves nothing behind; the next call for the key tries again.
  V GetValue(const K& key) override {
    const auto found = cache_.find(key);
    if (found != cache_.end()) return found->second;
    V value = factory_(key);
    return cache_.insert_or_assign(key, std::move(value)).first->second;
  }

 private:
  F factory_;
  std::map<K, V, Less> cache_;
};

template <class K, class V, class L>
class ThreadSafeValueRegistry : public ValueRegistry<K, V>, public GuardedState<L> {
 public:
  ThreadSafeValueRegistry(L lock, PointerVariant<ValueRegistry<K, V>> inner) requires
      LockTraits<L>::kByPointer : GuardedState<L>(std::move(lock)),
                                  inner_(std::move(inner)) {}
  explicit ThreadSafeValueRegistry(PointerVariant<ValueRegistry<K, V>> inner) requires(
      !LockTraits<L>::kByPointer)
      : inner_(std::move(inner)) {}
  ~ThreadSafeValueRegistry() override {
    this->Dispose([this] { inner_.Reset(); });
  }

  V GetValue(const K& key) override {
    auto guard = this->Enter();
    return inner_->GetValue(key);
  }

 private:
  PointerVariant<ValueRegistry<K, V>> inner_;
};

}  // namespace Detail
}  // namespace AppBackup
