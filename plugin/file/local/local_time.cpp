/*
 * Reads the system clock and zone; tm_gmtoff is seconds east of UTC, so 7200 becomes a bias of
 * -7200000 ms.
 */
#include "plugin/file/local/local_time.h"

#include <sys/time.h>
#include <time.h>

int64_t GetTimeMilliseconds() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_usec / 1000;
}

int64_t GetTimeZoneBias() {
  const time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return -static_cast<int64_t>(local.tm_gmtoff) * 1000;
}
