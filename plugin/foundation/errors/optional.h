// `Core::Optional<T>`: a value or nothing. Layout: one flag byte, 0 when a value is present, then
// the value at its natural alignment. Reading an empty optional raises 0xac0001 "The optional
// value is null.". Not thread-safe.
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "platform/hostcommon/error.h"

inline constexpr uint32_t kOptionalValueIsNullErrorCode = 0xac0001;

// Raises 0xac0001 at the site `Get` of the optional-value header, line 64 or 71.
[[noreturn]] void ThrowOptionalValueIsNull(int32_t line);
// Raises 0xac0001 at `site`.
[[noreturn]] void ThrowOptionalValueIsNull(const Common::LineTag& site);

namespace Core {

template <typename T>
class Optional {
 public:
  Optional() noexcept : empty_(1) {}
  Optional(const T& value) : empty_(0) { new (&value_) T(value); }  // NOLINT: implicit on purpose
  Optional(T&& value) : empty_(0) { new (&value_) T(std::move(value)); }  // NOLINT
  Optional(const Optional& other) : empty_(1) {
    if (!other.IsEmpty()) Emplace(other.value_);
  }
  Optional(Optional&& other) noexcept : empty_(1) {
    if (!other.IsEmpty()) Emplace(std::move(other.value_));
  }
  Optional& operator=(const Optional& other) {
    if (this != &other) {
      Reset();
      if (!other.IsEmpty()) Emplace(other.value_);
    }
    return *this;
  }
  Optional& operator=(Optional&& other) noexcept {
    if (this != &other) {
      Reset();
      if (!other.IsEmpty()) Emplace(std::move(other.value_));
    }
    return *this;
  }
  ~Optional() { Reset(); }

  bool IsEmpty() const noexcept { return empty_ != 0; }
  bool HasValue() const noexcept { return empty_ == 0; }

  T& Get() {
    if (IsEmpty()) ThrowOptionalValueIsNull(64);
    return value_;
  }
  const T& Get() const {
    if (IsEmpty()) ThrowOptionalValueIsNull(71);
    return value_;
  }

  template <typename... Args>
  T& Emplace(Args&&... args) {
    Reset();
    new (&value_) T(std::forward<Args>(args)...);
    empty_ = 0;
    return value_;
  }
  void Reset() noexcept {
    if (!IsEmpty()) {
      value_.~T();
      empty_ = 1;
    }
  }

 private:
  uint8_t empty_;
  union {
    T value_;
  };
};

}  // namespace Core

// The value of `optional`, or 0xac0001 raised at the caller's site.
template <typename T>
const T& GetOptionalOrThrow(const Core::Optional<T>& optional, const Common::LineTag& site) {
  if (optional.IsEmpty()) ThrowOptionalValueIsNull(site);
  return optional.Get();
}
