/*
 * Checks FormatDuration against a table of durations and their exact texts, covering each unit,
 * fractions, negative values and both ends of the 64-bit nanosecond range. The expected text is
 * also the trace, so a failing row names itself.
 */
#include "agents/base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace agent::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FormatDuration, MatchesTheCompactForm) {
  struct Case {
    nanoseconds value;
    std::string_view text;
  };
  // The bytes c2 b5 are UTF-8 for U+00B5. The smallest value, -9223372036854775808 ns, has no
  // positive counterpart in 64 bits, so simply negating it would overflow.
  const Case cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1\xc2\xb5s"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {milliseconds(100), "100ms"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(5), "5s"},
      {minutes(2), "2m0s"},
      {seconds(3600), "1h0m0s"},
      {hours(1) + minutes(2) + milliseconds(3500), "1h2m3.5s"},
      {hours(100), "100h0m0s"},
      {nanoseconds(1000000001), "1.000000001s"},
      {-milliseconds(1500), "-1.5s"},
      {-nanoseconds(7), "-7ns"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatDuration(c.value), c.text);
  }
}

}  // namespace
}  // namespace agent::base
