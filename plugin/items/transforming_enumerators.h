// Enumerators that map their sources' elements: `UnaryTransformingDataEnumerator` applies a
// function to each element of one source on every GetValue (nothing cached);
// `BinaryTransformingDataEnumerator` walks two sources in step, valid while both are.
#pragma once

#include <type_traits>
#include <utility>

#include "plugin/items/enumerator_source.h"

namespace AppBackup::Detail {

template <class To, class From, class Function>
class UnaryTransformingDataEnumerator : public DataEnumerator<To> {
 public:
  UnaryTransformingDataEnumerator(EnumeratorHolder<From> source, Function function)
      : source_(std::move(source)), function_(std::move(function)) {}

  bool IsValid() const override {
    if constexpr (kMayBorrow) {
      if (source_.Lender() != nullptr) return source_.IsValid();
    }
    return source_->IsValid();
  }
  To GetValue() const override {
    if constexpr (kMayBorrow) {
      if (source_.Lender() != nullptr && source_.IsValid()) return function_(current_.Get(source_));
    }
    return function_(source_->GetValue());
  }
  void MoveNext() override {
    if constexpr (kMayBorrow) {
      if (source_.Lender() != nullptr && source_.IsValid()) {
        return current_.Lend(source_.MoveNextAndLend());
      }
    }
    source_.MoveNext();
    current_.Reset();
  }

 private:
  // From a lending source, with a function that takes its argument by value or const reference:
  // one call to the source per step, the element borrowed. Otherwise the source is asked each time
  // and raises its own errors.
  static constexpr bool kMayBorrow =
      !std::is_reference_v<From> && std::is_invocable_v<const Function&, const From&>;

  EnumeratorSource<From> source_;
  Function function_;
  CurrentElement<From> current_;
};

template <class To, class A, class B, class Function>
class BinaryTransformingDataEnumerator : public DataEnumerator<To> {
 public:
  BinaryTransformingDataEnumerator(EnumeratorHolder<A> first, EnumeratorHolder<B> second,
                                   Function function)
      : first_(std::move(first)), second_(std::move(second)), function_(std::move(function)) {}

  bool IsValid() const override { return first_.IsValid() && second_.IsValid(); }
  To GetValue() const override {
    Check("GetValue");
    return function_(first_->GetValue(), second_->GetValue());
  }
  void MoveNext() override {
    Check("MoveNext");
    first_.MoveNext();
    second_.MoveNext();
  }

 private:
  void Check(const char* function) const {
    if (!IsValid()) ThrowInvalidEnumerator(EnumeratorSite::kTransformer, function);
  }

  EnumeratorSource<A> first_;
  EnumeratorSource<B> second_;
  Function function_;
};

}  // namespace AppBackup::Detail
