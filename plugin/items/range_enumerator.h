// `AppBackup::Detail::RangeDataEnumerator<T, Step>`: counts from a first value towards a last one
// by a signed step; the last value is yielded when the distance is a multiple of the step. A new
// range stands on its first value. Never overflows: a step that would pass the last value ends it.
#pragma once

#include <cstdint>
#include <type_traits>

#include "plugin/foundation/system/data_enumerator.h"
#include "plugin/items/enumerator_errors.h"

namespace AppBackup::Detail {

template <class T, class Step = std::int32_t>
class RangeDataEnumerator : public DataEnumerator<T> {
  static_assert(std::is_unsigned_v<T> && std::is_signed_v<Step>);

 public:
  RangeDataEnumerator(T first, T last, Step step) : current_(first), last_(last), step_(step) {}

  bool IsValid() const override { return valid_; }
  T GetValue() const override {
    Check("GetValue");
    return current_;
  }
  void MoveNext() override {
    Check("MoveNext");
    if (step_ >= 0) {
      const T step = static_cast<T>(step_);
      if (current_ < last_ && last_ - current_ >= step) {
        current_ += step;
        return;
      }
    } else {
      // -step without overflow for the smallest Step.
      const T step = static_cast<T>(-(step_ + 1)) + 1;
      if (current_ > last_ && current_ - last_ >= step) {
        current_ -= step;
        return;
      }
    }
    valid_ = false;
  }

 private:
  void Check(const char* function) const {
    if (!valid_) ThrowInvalidEnumerator(EnumeratorSite::kRange, function);
  }

  T current_;
  const T last_;
  const Step step_;
  bool valid_ = true;
};

}  // namespace AppBackup::Detail
