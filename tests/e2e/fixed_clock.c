// Preloaded into the test host where a test sets the host's clock to a second of its choosing:
// gettimeofday, the plug-in's clock, answers "TARVO_TEST_CLOCK_SECONDS" when it is set. The
// plug-in starts its agents without LD_PRELOAD, so they keep the real clock.
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  (void)tz;
  const char* fixed = getenv("TARVO_TEST_CLOCK_SECONDS");
  if (fixed != NULL && *fixed != '\0') {
    tv->tv_sec = (time_t)strtoll(fixed, NULL, 10);
    tv->tv_usec = 0;
    return 0;
  }
  struct timespec now;
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
  tv->tv_sec = now.tv_sec;
  tv->tv_usec = now.tv_nsec / 1000;
  return 0;
}
