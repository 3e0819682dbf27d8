// Enumerators that end early: `LimitedByConditionDataEnumerator` passes elements until the
// predicate holds (inclusive: that element is still yielded; exclusive: it is not);
// `LimitedByCountDataEnumerator` passes at most a number of elements.
#pragma once

#include <cstdint>
#include <utility>

#include "plugin/items/filter_enumerator.h"

namespace AppBackup::Detail {

enum class LimitMode { kInclusive, kExclusive };

template <class T, class Predicate>
class LimitedByConditionDataEnumerator : public DataEnumerator<T> {
 public:
  LimitedByConditionDataEnumerator(EnumeratorHolder<T> source, Predicate predicate, LimitMode mode)
      : source_(std::move(source)), predicate_(std::move(predicate)), mode_(mode) {
    Update();
  }

  bool IsValid() const override { return !stopped_; }
  T GetValue() const override {
    Check("GetValue");
    return Current();
  }
  void MoveNext() override {
    Check("MoveNext");
    if (mode_ == LimitMode::kInclusive && predicate_(Current())) {
      stopped_ = true;  // the last element was yielded; the source is not stepped past it
      return;
    }
    source_.MoveNext();
    current_.Reset();
    Update();
  }

 private:
  void Check(const char* function) const {
    if (stopped_) ThrowInvalidEnumerator(EnumeratorSite::kLimitByCondition, function);
  }
  typename CurrentElement<T>::Reference Current() const { return current_.Get(source_); }
  void Update() {
    stopped_ = !source_.IsValid() || (mode_ == LimitMode::kExclusive && predicate_(Current()));
  }

  EnumeratorSource<T> source_;
  Predicate predicate_;
  const LimitMode mode_;
  bool stopped_ = false;
  CurrentElement<T> current_;
};

template <class T>
class LimitedByCountDataEnumerator : public DataEnumerator<T> {
 public:
  LimitedByCountDataEnumerator(EnumeratorHolder<T> source, std::uint64_t limit)
      : source_(std::move(source)), limit_(limit) {}

  bool IsValid() const override { return count_ < limit_ && source_.IsValid(); }
  T GetValue() const override {
    Check("GetValue");
    return source_->GetValue();
  }
  void MoveNext() override {
    Check("MoveNext");
    source_.MoveNext();
    ++count_;
  }

 private:
  void Check(const char* function) const {
    if (!IsValid()) ThrowInvalidEnumerator(EnumeratorSite::kCache, function);
  }

  EnumeratorSource<T> source_;
  const std::uint64_t limit_;
  std::uint64_t count_ = 0;
};

}  // namespace AppBackup::Detail
