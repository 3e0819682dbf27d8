/*
 * Checks the bias under a forced zone, then the clock against time().
 */
#include "plugin/file/local/local_time.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdlib>
#include <string>

namespace {

TEST(Clocks, TimeZoneBiasAndMilliseconds) {
  const char* saved = getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved_tz = saved != nullptr ? saved : "";
  setenv("TZ", "UTC-2", 1);  // two hours east of UTC
  tzset();
  EXPECT_EQ(GetTimeZoneBias(), -7200000);
  if (saved != nullptr) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  const int64_t now = static_cast<int64_t>(time(nullptr)) * 1000;
  // time() drops the fraction, so a gap of up to 999 ms is normal.
  EXPECT_LE(std::abs(GetTimeMilliseconds() - now), 2000);
}

}  // namespace
