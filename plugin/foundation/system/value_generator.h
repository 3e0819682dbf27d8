// `AppBackup::ValueGenerator<T>`: a producer of values of one type, held by shared reference by
// whoever needs a fresh value now and then (a copy buffer, a clone of a file). Whether values are
// new or reused, and from which threads `GetValue` may be called, is the implementation's to say.
#pragma once

namespace AppBackup {

template <typename T>
class ValueGenerator {
 public:
  virtual ~ValueGenerator() = default;
  // Delivers a value into `holder`, replacing what it held.
  virtual void GetValue(T& holder) = 0;
};

}  // namespace AppBackup
