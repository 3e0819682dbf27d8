/*
 * Checks that the empty time has the expected seconds, nanoseconds and kind, and that its calendar
 * fields describe the last second of a year.
 */
#include "plugin/foundation/system/empty_time_value.h"

#include <gtest/gtest.h>

namespace {

TEST(InitEmptyTimeValue, IsTheLatestAcceptedInstantBrokenDown) {
  TimeValue value;
  InitEmptyTimeValue(value);
  EXPECT_EQ(value.seconds, kEmptyTimeValueSeconds);
  EXPECT_EQ(value.nanoseconds, kEmptyTimeValueNanoseconds);
  EXPECT_EQ(value.kind, kUtcTime);
  // A valid calendar date, not the broken-down form of an unacceptable count.
  EXPECT_EQ(value.calendar.tm_mon, 11);
  // Months count from 0, so the 11 above is December and this is its last day.
  EXPECT_EQ(value.calendar.tm_mday, 31);
  EXPECT_EQ(value.calendar.tm_hour, 23);
  EXPECT_EQ(value.calendar.tm_min, 59);
  EXPECT_EQ(value.calendar.tm_sec, 59);

  TimeValue expected;
  // The year, weekday and day of the year have no literal here; they are compared with a direct
  // breakdown of the same instant.
  BreakDownTime(expected, kUtcTime, kEmptyTimeValueSeconds, kEmptyTimeValueNanoseconds);
  EXPECT_EQ(value.calendar.tm_year, expected.calendar.tm_year);
  EXPECT_EQ(value.calendar.tm_yday, expected.calendar.tm_yday);
  EXPECT_EQ(value.calendar.tm_wday, expected.calendar.tm_wday);
  TimeValue max;
  InitMaxTimeValue(max);
  EXPECT_EQ(value.seconds, max.seconds);
}

}  // namespace
