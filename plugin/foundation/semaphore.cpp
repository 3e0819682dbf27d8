/*
 * Wraps an unnamed POSIX semaphore and turns failures of its init, post and wait calls into
 * exceptions.
 */
#include "plugin/foundation/semaphore.h"

#include <errno.h>

#include "plugin/foundation/internal/pending_shim.h"

Semaphore::Semaphore(std::uint32_t initial_count) {
  // The 0 makes the semaphore shared between the threads of this process only.
  if (sem_init(&semaphore_, 0, initial_count) != 0) RaiseSemaphoreError(20, "Semaphore", 66, errno);
}

Semaphore::~Semaphore() { sem_destroy(&semaphore_); }

void Semaphore::Signal() {
  if (sem_post(&semaphore_) != 0) RaiseSemaphoreError(21, "Signal", 92, errno);
}

void Semaphore::Signal(std::uint32_t count) {
  // Posts one at a time, so if one fails, the earlier ones stay posted.
  for (std::uint32_t i = 0; i < count; ++i) Signal();
}

void Semaphore::Wait() {
  while (sem_wait(&semaphore_) != 0) {
    // EINTR means a signal handler broke the wait before a unit was taken, so waiting again is
    // right.
    if (errno != EINTR) RaiseSemaphoreError(22, "Wait", 118, errno);
  }
}
