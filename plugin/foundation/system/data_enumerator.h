// `AppBackup::DataEnumerator<T>`: walks a sequence of values. Returned to callers as a sole-owner
// pointer. `GetValue` and `MoveNext` raise a `Common::Error` when the enumerator stands on no
// value.
#pragma once

namespace AppBackup {

template <typename T>
class DataEnumerator {
 public:
  // True while it stands on a value.
  virtual bool IsValid() const = 0;
  // A copy of the current value.
  virtual T GetValue() const = 0;
  virtual void MoveNext() = 0;
  virtual ~DataEnumerator() = default;
};

}  // namespace AppBackup
