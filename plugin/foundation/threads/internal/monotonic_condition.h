// Condition variables whose timed waits count on the monotonic clock, so a change of the wall
// clock neither shortens nor stretches a wait.
#pragma once

#include <pthread.h>

namespace Common::Internal {

void InitMonotonicCondition(pthread_cond_t& condition);

}  // namespace Common::Internal
