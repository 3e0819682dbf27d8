// `AppBackup::Detail::EnumeratorSource<S>`: how the decorating enumerators hold their source: in a
// `PointerVariant` (owned or shared), the empty enumerator in place of a missing one, with the
// validity cache that asks the source's IsValid at most once per position, and the source's loans
// when it lends its elements. `CurrentElement<S>` keeps the element a decorator stands on.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "plugin/foundation/system/pointer_variant.h"
#include "plugin/items/empty_enumerator.h"
#include "plugin/items/enumerator_errors.h"
#include "plugin/items/internal/lending_enumerator.h"

namespace AppBackup::Detail {

template <class S>
using EnumeratorHolder = PointerVariant<DataEnumerator<S>>;

template <class S>
class EnumeratorSource {
 public:
  explicit EnumeratorSource(EnumeratorHolder<S> holder)
      : holder_(std::move(holder)), source_(holder_.Get()) {
    if (source_ == nullptr) source_ = &GetEmptyDataEnumerator<S>();
    if constexpr (!std::is_reference_v<S>) {
      lender_ = dynamic_cast<LendingDataEnumerator<S>*>(source_);
    }
  }

  DataEnumerator<S>* operator->() const { return source_; }
  // The source when it lends its elements, else null.
  const LendingDataEnumerator<S>* Lender() const { return lender_; }

  bool IsValid() const {
    if (unknown_) {
      valid_ = source_->IsValid();
      unknown_ = false;
    }
    return valid_;
  }
  // Raises 0x15d000a at the caller's site when the source stands on nothing.
  void Check(EnumeratorSite site, const char* function) const {
    if (!IsValid()) ThrowInvalidEnumerator(site, function);
  }
  // The cache is dropped only by a step that completed.
  void MoveNext() {
    source_->MoveNext();
    unknown_ = true;
  }
  // Steps a lending source; its next element, null at the end.
  const std::remove_reference_t<S>* MoveNextAndLend() {
    unknown_ = true;  // until the answer: a step that failed half-way is asked again
    const auto* next = lender_->MoveNextAndLend();
    valid_ = next != nullptr;
    unknown_ = false;
    return next;
  }
  // Lets the source go; the empty enumerator takes its place.
  void Release() {
    source_ = &GetEmptyDataEnumerator<S>();
    lender_ = nullptr;
    unknown_ = true;
    holder_.Reset();
  }

 private:
  EnumeratorHolder<S> holder_;
  DataEnumerator<S>* source_;
  LendingDataEnumerator<S>* lender_ = nullptr;  // only for values
  mutable bool unknown_ = true;
  mutable bool valid_ = false;
};

// The source's element a decorator stands on, fetched at most once per position (sources such as
// database cursors are expensive): borrowed when the source lends it, else a copy kept here.
template <class S>
class CurrentElement {
 public:
  using Reference = std::conditional_t<std::is_reference_v<S>, S, const S&>;
  using Element = std::remove_reference_t<Reference>;

  Reference Get(const EnumeratorSource<S>& source) const {
    if (element_ == nullptr) element_ = Fetch(source);
    return *element_;
  }
  // The element a lending source handed over with its step; nothing of it was ever copied here.
  void Lend(Element* element) { element_ = element; }
  // After each step of the source.
  void Reset() {
    element_ = nullptr;
    if constexpr (!std::is_reference_v<S>) copy_.reset();
  }

 private:
  Element* Fetch(const EnumeratorSource<S>& source) const {
    if constexpr (std::is_reference_v<S>) {
      return &source->GetValue();
    } else {
      if (const auto* lender = source.Lender()) return &lender->GetElement();
      return &copy_.emplace(source->GetValue());
    }
  }

  struct NoCopy {};
  mutable Element* element_ = nullptr;
  [[no_unique_address]] mutable std::conditional_t<std::is_reference_v<S>, NoCopy, std::optional<S>>
      copy_;
};

}  // namespace AppBackup::Detail
