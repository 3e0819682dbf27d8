/*
 * Sets the clock through a temporary attribute object, which may be destroyed once
 * pthread_cond_init has used it.
 */
#include "plugin/foundation/threads/internal/monotonic_condition.h"

#include <time.h>

namespace Common::Internal {

void InitMonotonicCondition(pthread_cond_t& condition) {
  pthread_condattr_t attributes;
  pthread_condattr_init(&attributes);
  pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  pthread_cond_init(&condition, &attributes);
  pthread_condattr_destroy(&attributes);
}

}  // namespace Common::Internal
