#include "platform/kernix/kernix.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int> failure{0};

bool Failing() {
  const int value = failure.load();
  if (value == 0) return false;
  errno = value;
  return true;
}

}  // namespace

extern "C" {

int LinuxExOpen(const char* path, int flags, int mode) {
  if (Failing()) return -1;
  return open(path, flags, mode);
}

int LinuxExClose(int descriptor) {
  if (Failing()) return -1;
  return close(descriptor);
}

int LinuxExRangeLock(int descriptor, int command, struct flock64* lock) {
  if (Failing()) return -1;
  // On x86-64 the plain commands already take the 64-bit record; 13 and 14 would be refused.
  if (command == kernix::kSetLock64) command = F_SETLK;
  if (command == kernix::kSetLockWait64) command = F_SETLKW;
  return fcntl(descriptor, command, lock);
}

}  // extern "C"

namespace kernix {

void SetFailure(int errno_value) { failure.store(errno_value); }

}  // namespace kernix
