// `AppBackup::Detail::LendingDataEnumerator<T>`: an enumerator that holds the element it stands on
// and also lends it by reference, so the decorators above it read it without a copy (a shared
// pointer's copy costs two atomic operations). Callers still get copies from GetValue. The loan
// lasts until the next step; lending from no element raises 0x15d000a as GetValue does.
#pragma once

#include <type_traits>

#include "plugin/foundation/system/data_enumerator.h"

namespace AppBackup::Detail {

template <class T>
class LendingDataEnumerator : public DataEnumerator<T> {
  static_assert(!std::is_reference_v<T>, "an enumerator of references hands them out already");

 public:
  virtual const T& GetElement() const = 0;
  // Steps and lends the next element, null at the end: one call where a decorator would make
  // three (MoveNext, IsValid, GetElement).
  virtual const T* MoveNextAndLend() {
    this->MoveNext();
    return this->IsValid() ? &GetElement() : nullptr;
  }
};

// The base of an enumerator of T that holds its element: only values are lent.
template <class T>
using LendingBase =
    std::conditional_t<std::is_reference_v<T>, DataEnumerator<T>, LendingDataEnumerator<T>>;

}  // namespace AppBackup::Detail
