/*
 * Splits a count of seconds into calendar fields, leaving time zone rules to the C library.
 * Instants within 32 bits go straight to it; others are moved to the same day of 1902 or 2037,
 * broken down there, and then corrected in year, day of year, day of month and weekday. Instants
 * out of range end in MakeEmpty. The current and the maximum time both pass through BreakDownTime.
 */
#include "plugin/foundation/system/time_value.h"

#include <sys/time.h>

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kSecondsFrom1601 = 11644473600;
// Equals 922337189107199 + kSecondsFrom1601, so the instant used by MakeMaxTimeValue is the last
// one accepted.
constexpr std::uint64_t kLastSecondFrom1601 = 922348833580799;
// Starts of the two common years inside the 32-bit range that stand in for years outside it.
constexpr std::int64_t kStartOf2037 = 2114380800;
constexpr std::int64_t kStartOf1902 = -2145916800;
// Counted from 0: day 59 is February 29 in a leap year and March 1 in a common one.
constexpr int kLastFebruaryDayOfYear = 58;

// Leaves `kind` alone, so an empty value still tells which breakdown was asked for.
void MakeEmpty(TimeValue& value) {
  value.calendar = std::tm{};
  value.seconds = kEmptyTimeSeconds;
  value.nanoseconds = 0;
}

bool IsLeapYear(std::int64_t years_since_1900) {
  const std::int64_t year = years_since_1900 + 1900;
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Whole days since 1601-01-01 to years since 1900 and the 0-based day of that year.
void YearFromDays(std::int64_t days, std::int64_t& years_since_1900, std::int64_t& day_of_year) {
  const std::int64_t q400 = days / 146097;
  std::int64_t r = days % 146097;
  // Centuries average 36524.25 days, scaled here by 100; the 75 keeps the extra leap day in the
  // last century, as it does for years below. Day 146096 gives c = 3, then q4 = 24, y = 3 and day
  // 365: December 31, 2000.
  const std::int64_t c = (r * 100 + 75) / 3652425;
  r -= c * 36524;
  const std::int64_t q4 = r / 1461;
  r %= 1461;
  const std::int64_t y = (r * 100 + 75) / 36525;
  day_of_year = r - y * 365;
  years_since_1900 = 400 * q400 + 100 * c + 4 * q4 + y - 299;
}

bool BreakDown32(std::int32_t kind, std::int64_t seconds, std::tm& out) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  return (kind == kLocalTime ? localtime_r(&t, &out) : gmtime_r(&t, &out)) != nullptr;
}

TimeValue MakeMaxTimeValue() {
  TimeValue value;
  BreakDownTime(value, kUtcTime, 922337189107199, 999999999);
  return value;
}

}  // namespace

void BreakDownTime(TimeValue& value, std::int32_t kind, std::int64_t seconds,
                   std::int32_t nanoseconds) {
  value.calendar = std::tm{};
  value.seconds = seconds;
  value.nanoseconds = nanoseconds;
  value.kind = kind;
  if (seconds == kEmptyTimeSeconds) return MakeEmpty(value);
  // Unsigned, so an instant before 1601 wraps to a huge number and the single comparison below
  // rejects both ends without signed overflow.
  const std::uint64_t from_1601 =
      static_cast<std::uint64_t>(seconds) + static_cast<std::uint64_t>(kSecondsFrom1601);
  if (from_1601 > kLastSecondFrom1601) return MakeEmpty(value);

  if (seconds >= std::numeric_limits<std::int32_t>::min() &&
      seconds <= std::numeric_limits<std::int32_t>::max()) {
    if (!BreakDown32(kind, seconds, value.calendar)) MakeEmpty(value);
    return;
  }

  // Outside the 32-bit range: break down the same day of a common substitute year and correct
  // year, leap day and weekday.
  std::int64_t year = 0;
  std::int64_t day = 0;
  YearFromDays(static_cast<std::int64_t>(from_1601) / kSecondsPerDay, year, day);
  // Years reaching this point are at most 1901 or at least 2038, so 3 merely separates the two
  // sides; 137 and 2 are 2037 and 1902 counted from 1900.
  const std::int64_t substitute = year >= 3 ? 137 : 2;
  const std::int64_t base = year >= 3 ? kStartOf2037 : kStartOf1902;
  // From February 29 on, a leap year runs one day ahead of the substitute: day 59 becomes 58, and
  // December 31 goes from 365 to 364.
  const std::int64_t adj = (day > kLastFebruaryDayOfYear && IsLeapYear(year)) ? -1 : 0;
  day += adj;
  std::int64_t time_of_day = seconds % kSecondsPerDay;
  // The remainder is negative before 1970; -1 becomes 86399.
  if (time_of_day < 0) time_of_day += kSecondsPerDay;
  const std::int64_t t32 = base + day * kSecondsPerDay + time_of_day;
  std::tm& tm = value.calendar;
  if (!BreakDown32(kind, t32, tm)) return MakeEmpty(value);

  const std::int64_t produced = tm.tm_year;
  // A time zone offset can push the substitute into a neighbouring year; the real year moves by
  // the same step.
  const std::int64_t real_year = year - (substitute - produced);
  std::int64_t v = 0;
  if (produced == substitute) {
    v = adj;
  } else if (tm.tm_yday > kLastFebruaryDayOfYear) {
    // Reached on December 31 of the year before the substitute: 2036 has a leap day the real year
    // may lack, while 1901 lacks one the real year may have.
    v = (IsLeapYear(produced) ? 1 : 0) - (!IsLeapYear(year) && IsLeapYear(real_year) ? 1 : 0);
  }
  tm.tm_yday -= static_cast<int>(v);
  // Later months already have the right day; in UTC this turns the substitute's February 28 back
  // into February 29.
  if (tm.tm_mon <= 1) tm.tm_mday -= static_cast<int>(v);
  // Both instants share the time of day, so the division is exact. For 2104-02-29, k is 24471,
  // which is 6 modulo 7, and Saturday (6) becomes Friday (5).
  const std::int64_t k = (seconds - t32) / kSecondsPerDay;
  tm.tm_wday = static_cast<int>((tm.tm_wday + (k % 7) + 7) % 7);
  tm.tm_year = static_cast<int>(real_year);
}

TimeValue& GetCurrentTimeValue(TimeValue& value) {
  timeval now{};
  std::int64_t seconds = 0;
  std::int64_t milliseconds = 0;
  if (gettimeofday(&now, nullptr) == 0) {
    seconds = now.tv_sec;
    // Drops the microseconds: 123456 becomes 123, stored as 123000000 nanoseconds.
    milliseconds = now.tv_usec / 1000;
  } else {
    const std::time_t t = std::time(nullptr);
    seconds = t == static_cast<std::time_t>(-1) ? kEmptyTimeSeconds : t;
  }
  BreakDownTime(value, kUtcTime, seconds, static_cast<std::int32_t>(milliseconds * 1000000));
  return value;
}

TimeValue& InitMaxTimeValue(TimeValue& value) {
  static const TimeValue kMax = MakeMaxTimeValue();
  value = kMax;
  return value;
}
