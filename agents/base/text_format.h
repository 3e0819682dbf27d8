#pragma once
// The exact text forms that the agents' messages are built from, matching Go's fmt verbs:
//   Quote("a\"b")                 -> "a\"b" in double quotes with escapes   ("%q")
//   FormatList({"a", "b"})        -> [a b]                                   ("%v" of a list)
//   QuoteList({"a", "b"})         -> ["a" "b"]                               ("%q" of a list)
//   FormatRecord({{"A", "x"}})    -> {x}; with names: {A:x}                  ("%v", "%+v")
// FormatValue is "%v" of one value: texts as they are, integers in decimal, booleans as
// true/false, errors as their text, durations in the compact form, anything with a String()
// member through it, and ranges as lists. Pure functions; thread-safe.

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <ranges>
#include <string>
#include <string_view>
#include <type_traits>

#include "agents/base/duration.h"
#include "agents/base/error.h"

namespace agent::base {

// `s` in double quotes with Go's escapes: \" \\ \a \b \f \n \r \t \v, \xNN for other control
// bytes and for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for non-printable runes;
// printable non-ASCII runes are kept as they are.
std::string Quote(std::string_view s);

// A bad value quoted in a message: Quote of its first `max_runes` runes, followed by "..." when
// it was longer, so one huge argument cannot flood a log line.
inline constexpr std::size_t kQuotedValueMaxRunes = 200;
std::string QuoteAtMost(std::string_view s, std::size_t max_runes = kQuotedValueMaxRunes);

template <typename T>
std::string FormatValue(const T& value);

template <typename R>
std::string FormatList(const R& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += FormatValue(item);
  }
  out += ']';
  return out;
}

template <typename T>
std::string FormatList(std::initializer_list<T> items) {
  return FormatList<std::initializer_list<T>>(items);
}

template <typename R>
std::string QuoteList(const R& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    out += Quote(item);
  }
  out += ']';
  return out;
}

inline std::string QuoteList(std::initializer_list<std::string_view> items) {
  return QuoteList<std::initializer_list<std::string_view>>(items);
}

// One field of a record: its name and its value already in "%v" form (see FormatValue).
struct RecordField {
  std::string_view name;
  std::string value;
};

enum class RecordStyle {
  kValues,     // "%v":  {x 3}
  kWithNames,  // "%+v": {Name:x Count:3}
};

std::string FormatRecord(std::initializer_list<RecordField> fields,
                         RecordStyle style = RecordStyle::kValues);

namespace internal {
template <typename T>
concept HasStringMember = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <typename T>
concept TextLike = std::convertible_to<const T&, std::string_view>;
template <typename T>
struct IsDuration : std::false_type {};
template <typename Rep, typename Period>
struct IsDuration<std::chrono::duration<Rep, Period>> : std::true_type {};
}  // namespace internal

template <typename T>
std::string FormatValue(const T& value) {
  if constexpr (internal::TextLike<T>) {
    return std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return value ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    return std::to_string(value);
  } else if constexpr (std::is_same_v<T, Error>) {
    return value.Message();
  } else if constexpr (internal::IsDuration<T>::value) {
    return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(value));
  } else if constexpr (internal::HasStringMember<T>) {
    return std::string(value.String());
  } else if constexpr (std::ranges::range<T>) {
    return FormatList(value);
  } else {
    static_assert(!sizeof(T), "FormatValue: no %v form for this type");
  }
}

}  // namespace agent::base
