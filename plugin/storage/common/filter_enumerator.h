// `AppBackup::Detail::FilteringDataEnumerator<T, Predicate>`: the source's elements for which the
// predicate holds. Each source element is fetched at most once (the current one is cached until
// the next step) and the source's validity asked once per position, because sources such as
// database cursors are expensive. Errors of the source and the predicate pass through.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "plugin/storage/common/enumerator_source.h"

namespace AppBackup::Detail {

// What an enumerator of T caches: the value, or a reference to it.
template <class T>
using CachedValue =
    std::optional<std::conditional_t<std::is_reference_v<T>,
                                     std::reference_wrapper<std::remove_reference_t<T>>, T>>;
template <class T>
using CachedReference = std::conditional_t<std::is_reference_v<T>, T, const T&>;

template <class T, class Predicate>
class FilteringDataEnumerator : public DataEnumerator<T> {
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
  void MoveNext() override {
    source_.Check(EnumeratorSite::kFilter, "MoveNext");
    Step();
    Skip();
  }

 private:
  CachedReference<T> Current() const {
    if (!value_) value_.emplace(source_->GetValue());
    return *value_;
  }
  void Step() {
    source_.MoveNext();
    value_.reset();
  }
  void Skip() {
    while (source_.IsValid() && !predicate_(Current())) Step();
  }

  EnumeratorSource<T> source_;
  Predicate predicate_;
  mutable CachedValue<T> value_;
};

}  // namespace AppBackup::Detail
