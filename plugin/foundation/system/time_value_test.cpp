/*
 * Checks the calendar breakdown against a second, purely arithmetic implementation that never
 * calls the C library's calendar. Fixed edge instants, dense steps around the end of February and
 * random instants all go through ExpectMatchesReference, which compares each calendar field it
 * covers with CivilFromDays and DaysFromCivil. Separate tests cover rejected instants, the
 * maximum, the current time and a local zone, which the UTC-only reference can't judge.
 */
#include "plugin/foundation/system/time_value.h"

#include <gtest/gtest.h>

#include <random>

namespace {

struct CivilDate {
  std::int64_t year;
  int month;  // 1-12
  int day;
};

// Independent reference: proleptic Gregorian date of a day count since 1970-01-01.
CivilDate CivilFromDays(std::int64_t z) {
  // Moves the origin to March 1 of year 0, so the leap day is the last day of a counted year. Day
  // 0 becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306, which is January
  // 1, 1970.
  z += 719468;
  // Division truncates towards zero, so negative counts are lowered first to round down.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months counted from March: 0 is March and 10 is January; 153 days span five months from there.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the counted year that began the March before, so the civil year
  // is one higher.
  return {yoe + era * 400 + (m <= 2), m, d};
}

// The inverse of CivilFromDays: January 1, 1970 counts as year 1969, day 306, and comes out as 0.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Rounds down for a positive divisor: -1 / 86400 gives -1, which leaves a time of day of 86399
// rather than a negative one.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && (a < 0)); }

void ExpectMatchesReference(std::int64_t seconds) {
  SCOPED_TRACE(seconds);
  TimeValue value;
  BreakDownTime(value, kUtcTime, seconds, 5);
  const std::int64_t days = FloorDiv(seconds, 86400);
  const std::int64_t tod = seconds - days * 86400;
  const CivilDate date = CivilFromDays(days);
  // An instant wrongly turned into the empty value fails here and ends the helper before the field
  // comparisons.
  ASSERT_EQ(value.seconds, seconds);
  EXPECT_EQ(value.nanoseconds, 5);
  EXPECT_EQ(value.calendar.tm_year, date.year - 1900);
  EXPECT_EQ(value.calendar.tm_mon, date.month - 1);
  EXPECT_EQ(value.calendar.tm_mday, date.day);
  EXPECT_EQ(value.calendar.tm_yday, days - DaysFromCivil(date.year, 1, 1));
  // The remainder is negative for days well before 1970; adding 7 brings it into 0 to 6.
  EXPECT_EQ(value.calendar.tm_wday, ((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  EXPECT_EQ(value.calendar.tm_hour, tod / 3600);
  EXPECT_EQ(value.calendar.tm_min, tod / 60 % 60);
  EXPECT_EQ(value.calendar.tm_sec, tod % 60);
}

void ExpectEmpty(const TimeValue& value) {
  EXPECT_EQ(value.seconds, kEmptyTimeSeconds);
  EXPECT_EQ(value.nanoseconds, 0);
  EXPECT_EQ(value.calendar.tm_year, 0);
  EXPECT_EQ(value.calendar.tm_mday, 0);
  EXPECT_EQ(value.calendar.tm_yday, 0);
}

TEST(TimeValue, EdgeInstantsBreakDownAsTheGregorianCalendar) {
  // `year` is the full year, while `month`, `yday` and `wday` count from 0 as in std::tm; a `wday`
  // of -1 leaves the weekday to the reference alone.
  struct Case {
    std::int64_t seconds;
    int year, month, day, yday, wday, hour, minute, second;
  };
  const Case kCases[] = {
      {-11644473600, 1601, 0, 1, 0, 1, 0, 0, 0},                        // first instant, a Monday
      {2147483647, 2038, 0, 19, 18, 2, 3, 14, 7},                       // last 32-bit second
      {2147483648, 2038, 0, 19, 18, 2, 3, 14, 8},                       // first beyond it
      {4107542400, 2100, 2, 1, 59, 1, 0, 0, 0},                         // 2100 is not a leap year
      {4107456000, 2100, 1, 28, 58, 0, 0, 0, 0},                        // 2100-02-28
      {4233686400, 2104, 1, 29, 59, 5, 0, 0, 0},                        // leap day 2104, a Friday
      {DaysFromCivil(2099, 3, 9) * 86400, 2099, 2, 9, 67, 1, 0, 0, 0},  // common years
      {DaysFromCivil(2098, 3, 15) * 86400, 2098, 2, 15, 73, 6, 0, 0, 0},
      {922337189107199, 29229671, 11, 31, 364, -1, 23, 59, 59},  // last representable
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.seconds);
    TimeValue value;
    BreakDownTime(value, kUtcTime, c.seconds, 0);
    EXPECT_EQ(value.calendar.tm_year, c.year - 1900);
    EXPECT_EQ(value.calendar.tm_mon, c.month);
    EXPECT_EQ(value.calendar.tm_mday, c.day);
    EXPECT_EQ(value.calendar.tm_yday, c.yday);
    if (c.wday >= 0) {
      EXPECT_EQ(value.calendar.tm_wday, c.wday);
    }
    EXPECT_EQ(value.calendar.tm_hour, c.hour);
    EXPECT_EQ(value.calendar.tm_min, c.minute);
    EXPECT_EQ(value.calendar.tm_sec, c.second);
    // Runs the same instant through the reference too, so the table and the arithmetic confirm
    // each other.
    ExpectMatchesReference(c.seconds);
  }
}

TEST(TimeValue, InstantsOutsideTheRangeAreEmpty) {
  // The first two lie one second outside either end; the last two are the extremes of the type,
  // where a signed sum could overflow.
  for (std::int64_t seconds : {std::int64_t{-11644473601}, std::int64_t{922337189107200},
                               kEmptyTimeSeconds, std::numeric_limits<std::int64_t>::max()}) {
    for (std::int32_t kind : {kLocalTime, kUtcTime, 0}) {
      SCOPED_TRACE(seconds);
      TimeValue value;
      BreakDownTime(value, kind, seconds, 123);
      ExpectEmpty(value);
      // Emptying a value keeps the requested kind, even 0, which is broken down as UTC.
      EXPECT_EQ(value.kind, kind);
    }
  }
}

TEST(TimeValue, RandomInstantsMatchTheReferenceCalendar) {
  // A fixed seed makes a failing instant come up again on the next run.
  std::mt19937_64 random(20261216);
  // Leap-day neighbourhoods of centuries and the ends of the 32-bit range, then anything.
  for (std::int64_t year : {1601, 1700, 1800, 1900, 1901, 1902, 1904, 2000, 2038, 2039, 2100, 2104,
                            2400, 2401, 9999, 10000, 123456}) {
    const std::int64_t start = DaysFromCivil(year, 2, 27) * 86400;
    // Covers four days from February 27. A step one second short of an hour makes minutes and
    // seconds vary as well.
    for (std::int64_t s = start; s < start + 4 * 86400; s += 3599) ExpectMatchesReference(s);
  }
  // Spans the whole accepted range, so nearly every draw lies beyond 32 bits and takes the
  // substitute-year path.
  std::uniform_int_distribution<std::int64_t> any(-11644473600, 922337189107199);
  for (int i = 0; i < 20000; ++i) ExpectMatchesReference(any(random));
}

TEST(TimeValue, MaxValueIsTheLastRepresentableInstant) {
  TimeValue value;
  InitMaxTimeValue(value);
  EXPECT_EQ(value.seconds, 922337189107199);
  EXPECT_EQ(value.nanoseconds, 999999999);
  EXPECT_EQ(value.kind, kUtcTime);
  EXPECT_EQ(value.calendar.tm_mon, 11);
  EXPECT_EQ(value.calendar.tm_mday, 31);
  EXPECT_EQ(value.calendar.tm_hour, 23);
}

TEST(TimeValue, CurrentTimeIsUtcToTheMillisecond) {
  TimeValue value;
  const std::time_t before = std::time(nullptr);
  GetCurrentTimeValue(value);
  EXPECT_EQ(value.kind, kUtcTime);
  EXPECT_EQ(value.nanoseconds % 1000000, 0);
  // The clock is read before the call, so the result can't be earlier; the next line allows five
  // seconds for a slow run.
  EXPECT_GE(value.seconds, before);
  EXPECT_LE(value.seconds, before + 5);
  // 126 is 2026, so the test needs a machine clock set to that year or later.
  EXPECT_GE(value.calendar.tm_year, 126);
}

TEST(TimeValue, LocalBreakdownBeyond32BitsFollowsTheTimeZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the string getenv returned; afterwards `old` only tells
  // whether the variable was set.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC-3", 1);  // three hours east of UTC, no daylight saving
  // localtime_r needn't reread TZ by itself, so each change is followed by tzset.
  tzset();
  TimeValue value;
  // 2100-02-28 22:00 UTC is 2100-03-01 01:00 local.
  BreakDownTime(value, kLocalTime, 4107542400 - 2 * 3600, 0);
  EXPECT_EQ(value.calendar.tm_year, 200);
  EXPECT_EQ(value.calendar.tm_mon, 2);
  EXPECT_EQ(value.calendar.tm_mday, 1);
  // The substitute goes from 2037-02-28 22:00 to day 59, March 1; 2100 has no leap day either, so
  // nothing is corrected.
  EXPECT_EQ(value.calendar.tm_yday, 59);
  EXPECT_EQ(value.calendar.tm_hour, 1);
  EXPECT_EQ(value.calendar.tm_wday, 1);
  // 2104-12-31 23:00 UTC is 2105-01-01 02:00 local: the breakdown crosses into the next year.
  BreakDownTime(value, kLocalTime, DaysFromCivil(2105, 1, 1) * 86400 - 3600, 0);
  // The substitute, 2037-12-31 23:00 UTC, lands in 2038 locally; that one-year step turns 204 into
  // 205.
  EXPECT_EQ(value.calendar.tm_year, 205);
  EXPECT_EQ(value.calendar.tm_yday, 0);
  EXPECT_EQ(value.calendar.tm_mday, 1);
  EXPECT_EQ(value.calendar.tm_hour, 2);
  // The zone is process-wide, so it is put back for the tests that run later.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
