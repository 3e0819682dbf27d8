// Enumerators over iterator ranges: `ShallowDataEnumeratorBase` walks a range it does not own,
// `ShallowDataEnumerator` also keeps the container's owner alive, `DataEnumeratorOverStlContainer`
// owns the container it walks. T may be a reference type, to hand out elements in place; a value T
// is also lent where the iterator reaches the element in place. Reading or stepping past the end
// raises 0x15d000a.
#pragma once

#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

#include "plugin/items/enumerator_errors.h"
#include "plugin/items/internal/lending_enumerator.h"

namespace AppBackup::Detail {

// Lent only in place: an iterator that makes its elements (a proxy, a conversion) hands out copies.
template <class Iterator, class T>
inline constexpr bool kLendsInPlace =
    !std::is_reference_v<T> && std::is_lvalue_reference_v<std::iter_reference_t<Iterator>> &&
    std::is_same_v<std::remove_cvref_t<std::iter_reference_t<Iterator>>, T>;

template <class Iterator, class T>
class ShallowDataEnumeratorBase
    : public std::conditional_t<kLendsInPlace<Iterator, T>, LendingDataEnumerator<T>,
                                DataEnumerator<T>> {
 public:
  ShallowDataEnumeratorBase(Iterator begin, Iterator end) : current_(begin), end_(end) {}

  bool IsValid() const override { return current_ != end_; }
  T GetValue() const override {
    Check("GetValue");
    return *current_;
  }
  // These two override LendingDataEnumerator's where the iterator reaches T in place.
  // Elsewhere they override nothing, so they carry no "override", which clang would want.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
  const std::remove_reference_t<T>& GetElement() const {
    Check("GetValue");
    return *current_;
  }
  const std::remove_reference_t<T>* MoveNextAndLend() {
    Check("MoveNext");
    ++current_;
    return current_ == end_ ? nullptr : &*current_;
  }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  void MoveNext() override {
    Check("MoveNext");
    ++current_;
  }

 protected:
  ShallowDataEnumeratorBase() = default;
  void Assign(Iterator begin, Iterator end) {
    current_ = begin;
    end_ = end;
  }

 private:
  void Check(const char* function) const {
    if (current_ == end_) ThrowInvalidEnumerator(EnumeratorSite::kDataFlow, function);
  }

  Iterator current_{};
  Iterator end_{};
};

// Owner void: nothing kept alive.
template <class Iterator, class Owner, class T>
class ShallowDataEnumerator : public ShallowDataEnumeratorBase<Iterator, T> {
 public:
  ShallowDataEnumerator(Iterator begin, Iterator end, std::shared_ptr<Owner> owner)
      : ShallowDataEnumeratorBase<Iterator, T>(begin, end), owner_(std::move(owner)) {}

 private:
  std::shared_ptr<Owner> owner_;
};

template <class Iterator, class T>
class ShallowDataEnumerator<Iterator, void, T> : public ShallowDataEnumeratorBase<Iterator, T> {
 public:
  using ShallowDataEnumeratorBase<Iterator, T>::ShallowDataEnumeratorBase;
};

template <class Container, class T = typename Container::value_type>
class DataEnumeratorOverStlContainer
    : public ShallowDataEnumeratorBase<typename Container::const_iterator, T> {
 public:
  explicit DataEnumeratorOverStlContainer(Container container) : container_(std::move(container)) {
    this->Assign(container_.cbegin(), container_.cend());
  }
  DataEnumeratorOverStlContainer(const DataEnumeratorOverStlContainer&) = delete;
  DataEnumeratorOverStlContainer& operator=(const DataEnumeratorOverStlContainer&) = delete;

 private:
  const Container container_;
};

}  // namespace AppBackup::Detail
