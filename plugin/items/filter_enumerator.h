// `AppBackup::Detail::FilteringDataEnumerator<T, Predicate>`: the source's elements for which the
// predicate holds. Each source element is fetched at most once (the current one is cached until
// the next step) and the source's validity asked once per position, because sources such as
// database cursors are expensive. Errors of the source and the predicate pass through.
#pragma once

#include <type_traits>
#include <utility>

#include "plugin/items/enumerator_source.h"

namespace AppBackup::Detail {

template <class T, class Predicate>
class FilteringDataEnumerator : public LendingBase<T> {
 public:
  FilteringDataEnumerator(EnumeratorHolder<T> source, Predicate predicate)
      : source_(std::move(source)), predicate_(std::move(predicate)) {
    Skip();
  }

  bool IsValid() const override { return source_.IsValid(); }
  T GetValue() const override {
    source_.Check(EnumeratorSite::kFilter, "GetValue");
    return Current();
  }
  // These two override LendingDataEnumerator's where T is a value.
  // Elsewhere they override nothing, so they carry no "override", which clang would want.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
  const std::remove_reference_t<T>& GetElement() const {
    source_.Check(EnumeratorSite::kFilter, "GetValue");
    return Current();
  }
  const std::remove_reference_t<T>* MoveNextAndLend() {
    FilteringDataEnumerator::MoveNext();
    return source_.IsValid() ? &Current() : nullptr;
  }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  void MoveNext() override {
    source_.Check(EnumeratorSite::kFilter, "MoveNext");
    Step();
    Skip();
  }

 private:
  typename CurrentElement<T>::Reference Current() const { return current_.Get(source_); }
  void Step() {
    if constexpr (!std::is_reference_v<T>) {
      // One call to a lending source where stepping, asking and fetching would take three.
      if (source_.Lender() != nullptr) return current_.Lend(source_.MoveNextAndLend());
    }
    source_.MoveNext();
    current_.Reset();
  }
  void Skip() {
    while (source_.IsValid() && !predicate_(Current())) Step();
  }

  EnumeratorSource<T> source_;
  Predicate predicate_;
  CurrentElement<T> current_;
};

}  // namespace AppBackup::Detail
