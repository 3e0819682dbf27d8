/*
 * Takes the calling thread's pthread_self handle as its id.
 */
#include "plugin/foundation/threads/thread_id.h"

#include <pthread.h>

namespace Common {

ThreadId GetCurrentThreadId() { return static_cast<ThreadId>(pthread_self()); }

}  // namespace Common
