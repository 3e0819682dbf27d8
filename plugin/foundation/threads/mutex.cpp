/*
 * Forwards to pthreads: Lock returns the POSIX result directly, while a failed unlock is reported
 * through SafeAssertFailed, whose result Unlock returns.
 */
#include "plugin/foundation/threads/mutex.h"

#include "plugin/foundation/errors/safe_assert.h"

Mutex::~Mutex() { pthread_mutex_destroy(&mutex_); }

int Mutex::Lock() { return pthread_mutex_lock(&mutex_); }

int Mutex::Unlock() {
  const int ret = pthread_mutex_unlock(&mutex_);
  if (ret != 0) {
    return SafeAssertFailed("ret == 0 && \"Probably unlock from non-owner thread!\"", "mutex_unix",
                            51);
  }
  return 0;
}
