/*
 * Wraps an unnamed POSIX semaphore so that a failed creation, post or wait leaves as an exception.
 * Each passes errno to one helper, which attaches it to the error and throws.
 */
#include "plugin/foundation/threads/semaphore.h"

#include <errno.h>

#include "plugin/foundation/errors/error.h"

namespace {

constexpr std::uint64_t kSiteConstant = 0xC04778D4BDF36A2F;

// The error carries no text; the errno value travels as its cause.
[[noreturn]] void RaiseSemaphoreError(std::uint32_t code, const char* function, int line,
                                      int error_number) {
  Common::Error error = InitError(TARVO_ERROR_SITE_AT(kSiteConstant, function, line), code);
  AddPosixError(error, error_number);
  throw error;
}

}  // namespace

Semaphore::Semaphore(std::uint32_t initial_count) {
  if (sem_init(&semaphore_, 0, initial_count) != 0) RaiseSemaphoreError(20, "Semaphore", 66, errno);
}

Semaphore::~Semaphore() { sem_destroy(&semaphore_); }

void Semaphore::Signal() {
  if (sem_post(&semaphore_) != 0) RaiseSemaphoreError(21, "Signal", 92, errno);
}

// Posts one at a time, so a failure part way leaves the earlier posts in effect.
void Semaphore::Signal(std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i) Signal();
}

void Semaphore::Wait() {
  // An interrupted sem_wait has taken no count, so calling it again loses nothing.
  while (sem_wait(&semaphore_) != 0) {
    if (errno != EINTR) RaiseSemaphoreError(22, "Wait", 118, errno);
  }
}
