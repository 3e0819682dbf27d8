// `AppBackup::Detail::EmptyDataEnumerator<T>`: never valid; reading raises 0x15d000c, stepping
// 0x15d000d. One process-wide instance per element type stands in for a missing source, so
// decorators never call through a null pointer. Stateless: any thread.
#pragma once

#include "plugin/foundation/system/data_enumerator.h"
#include "plugin/items/enumerator_errors.h"

namespace AppBackup::Detail {

template <class T>
class EmptyDataEnumerator : public DataEnumerator<T> {
 public:
  bool IsValid() const override { return false; }
  T GetValue() const override { ThrowEmptyEnumeratorValue(); }
  void MoveNext() override { ThrowEmptyEnumeratorMove(); }
};

template <class T>
DataEnumerator<T>& GetEmptyDataEnumerator() {
  static EmptyDataEnumerator<T> empty;
  return empty;
}

}  // namespace AppBackup::Detail
