#pragma once
// A point in time: exact seconds and nanoseconds since 1970-01-01 UTC plus its calendar breakdown
// in UTC or local time. Any instant from 1601-01-01 to the end of year 29228417 (seconds since
// 1601 up to 922348833580799) is broken down by the proleptic Gregorian calendar; anything else
// becomes the empty value. Plain value; all operations are safe from any thread and never fail.

#include <cstdint>
#include <ctime>
#include <limits>

struct TimeValue {
  // The C library's broken-down time; all zero in the empty value. tm_zone points into storage
  // owned by the C library.
  std::tm calendar{};
  // Seconds since 1970-01-01 00:00:00 UTC; kEmptyTimeSeconds marks the empty value.
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;  // 0 to 999999999
  // kLocalTime: calendar is local time; anything else is broken down as UTC.
  std::int32_t kind = 0;
};

inline constexpr std::int64_t kEmptyTimeSeconds = std::numeric_limits<std::int64_t>::min();
inline constexpr std::int32_t kLocalTime = 1;
inline constexpr std::int32_t kUtcTime = 2;

void BreakDownTime(TimeValue& value, std::int32_t kind, std::int64_t seconds,
                   std::int32_t nanoseconds);
// Current time in UTC, to the millisecond.
TimeValue& GetCurrentTimeValue(TimeValue& value);
// The largest representable value: 922337189107199 s, 999999999 ns, UTC.
TimeValue& InitMaxTimeValue(TimeValue& value);
