#pragma once
// Result<T>: a value or an Error, never both. Construct from a T or from a non-empty Error.
//
//   Result<int> ParsePort(std::string_view text);
//   auto port = ParsePort(text);
//   if (!port) return Wrap(port.error(), "read port failed");
//   Use(*port);

#include <cassert>
#include <utility>
#include <variant>

#include "agents/base/error.h"

namespace agent::base {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}     // NOLINT: implicit
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {  // NOLINT: implicit
    assert(std::get<1>(state_) && "Result built from an empty Error");
  }

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; empty when ok().
  Error error() const { return ok() ? Error() : std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

}  // namespace agent::base
