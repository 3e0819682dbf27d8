// `HoldWriterLock`: takes an archive directory's writer lock as a running backup holds it (the
// first byte of its lock entry, exclusive, through an open file description of its own), for tests
// of what a second writer meets. Header-only, so that programs that run the host as a process need
// not link the places.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "plugin/places/internal/writer_hold.h"

namespace session_testing {

// The descriptor that holds the lock until it is closed; -1 when the entry cannot be opened or
// the lock is held already.
inline int HoldWriterLock(const std::string& directory) {
  const std::string path = directory + "/" + AppBackup::Detail::kWriterLockEntry;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_len = AppBackup::Detail::kWriterLockBytes;
  if (::fcntl(fd, F_OFD_SETLK, &range) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace session_testing
