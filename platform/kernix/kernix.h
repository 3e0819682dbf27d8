// Stand-in of the host's Linux support library: opening, closing and record-locking descriptors,
// with a fault switch that makes the calls fail with a chosen errno. Thread-safe.
#pragma once

#include <fcntl.h>

extern "C" {
// open(2): a descriptor, or -1 with errno set.
int LinuxExOpen(const char* path, int flags, int mode);
// close(2): 0, or -1 with errno set.
int LinuxExClose(int descriptor);
// fcntl(2) record locks with the 64-bit lock record. `command` is the 32-bit ABI's number the
// callers pass: 13 (F_SETLK64) sets without waiting, 14 (F_SETLKW64) waits; the native commands
// F_SETLK, F_SETLKW and F_GETLK are accepted too. 0, or -1 with errno set.
int LinuxExRangeLock(int descriptor, int command, struct flock64* lock);
}

namespace kernix {

// The 32-bit ABI's record-lock commands, which the x86-64 kernel does not know.
inline constexpr int kSetLock64 = 13;
inline constexpr int kSetLockWait64 = 14;

// Fault switch: while not 0, every call fails with this errno without touching the system.
void SetFailure(int errno_value);

}  // namespace kernix
