#include "agents/restoreenv/internal/owner_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "agents/base/error.h"

namespace agent::restoreenv::internal {
namespace {

constexpr char kDismissed = 'd';
constexpr char kGroupFollows = 'g';
constexpr int kFallbackMaxFd = 65536;
constexpr long kGroupPollNanos = 5'000'000;

// Longest scratch directory the guard is told of: the whole message stays within PIPE_BUF.
constexpr std::size_t kMaxScratchPath = 2048;

// The kernel's directory record, as getdents64 writes it.
struct DirRecord {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

bool ReadFully(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Parses the decimal number at `p`, moving past it; -1 when there is none.
long ParseNumber(const char*& p, const char* end) {
  if (p == end || *p < '0' || *p > '9') return -1;
  long value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
  return value;
}

// Whether the process named `name` below /proc is in `group` and not a zombie; its stat line
// reads "pid (comm) state ppid pgrp ...", where comm may hold any byte.
bool LiveMember(int proc, const char* name, pid_t group) {
  char path[64];
  std::size_t len = 0;
  for (; name[len] != '\0'; ++len) {
    if (name[len] < '0' || name[len] > '9' || len >= sizeof(path) - 8) return false;
    path[len] = name[len];
  }
  if (len == 0) return false;
  for (const char* tail = "/stat"; *tail != '\0'; ++tail) path[len++] = *tail;
  path[len] = '\0';
  const int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;  // gone meanwhile
  char line[512];
  ssize_t n;
  do {
    n = ::read(fd, line, sizeof(line));
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  const char* end = line + n;
  const char* p = end;
  while (p > line && p[-1] != ')') --p;
  if (p == line || end - p < 4) return false;
  const char state = p[1];
  p += 3;
  if (ParseNumber(p, end) < 0 || p == end) return false;  // ppid
  ++p;
  return ParseNumber(p, end) == group && state != 'Z' && state != 'X';
}

// kill counts a zombie as a member too: whether one that could still write is left.
bool GroupHasLiveMember(pid_t group) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return true;  // no way to tell zombies apart: wait until they are reaped
  bool live = false;
  alignas(8) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, proc, buf, sizeof(buf));
    if (n <= 0) break;
    for (long at = 0; at < n && !live;) {
      const auto* entry = reinterpret_cast<const DirRecord*>(buf + at);
      live = LiveMember(proc, entry->name, group);
      at += entry->reclen;
    }
    if (live) break;
  }
  ::close(proc);
  return live;
}

// Empties and removes the copy's scratch directory: the temporary files a killed copy left (it
// holds no directories).
void RemoveScratch(const char* path) {
  const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof(buf));
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const DirRecord*>(buf + at);
      const char* name = entry->name;
      if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) {
        (void)::unlinkat(dir, name, 0);
      }
      at += entry->reclen;
    }
  }
  ::close(dir);
  (void)::rmdir(path);
}

// The guard's whole life, in system calls only: the parent may have had other threads, whose
// locks a forked child must not touch.
[[noreturn]] void RunGuard(int in, const char* path, uid_t uid, gid_t gid, mode_t mode) {
  if (in != STDIN_FILENO && ::dup2(in, STDIN_FILENO) < 0) ::_exit(1);
    // Nothing else of the parent's stays open here: a copied pipe or socket end would keep its
    // reader waiting, or a server session alive, for as long as the guard lives.
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, 1U, ~0U, 0U) != 0)
#endif
  {
    for (int fd = 1; fd < kFallbackMaxFd; ++fd) ::close(fd);
  }
  // Out of the run's process group and session, so a signal to those leaves the guard.
  ::setsid();
  pid_t group = 0;
  // The forked copy of the parent's memory is the guard's own: static buffers allocate nothing.
  // `scratch` only ever holds a whole message's directory.
  static char scratch[kMaxScratchPath + 1];
  static char incoming[kMaxScratchPath];
  for (;;) {
    char byte = 0;
    if (!ReadFully(STDIN_FILENO, &byte, 1)) break;  // the run is gone
    if (byte == kDismissed) ::_exit(0);
    pid_t told = 0;
    std::uint16_t length = 0;
    if (byte != kGroupFollows ||
        !ReadFully(STDIN_FILENO, reinterpret_cast<char*>(&told), sizeof told) ||
        !ReadFully(STDIN_FILENO, reinterpret_cast<char*>(&length), sizeof length) ||
        length > kMaxScratchPath || !ReadFully(STDIN_FILENO, incoming, length)) {
      break;
    }
    std::memcpy(scratch, incoming, length);
    scratch[length] = '\0';
    group = told;
  }
  EndProcessGroup(group);
  if (group > 0 && scratch[0] == '/') RemoveScratch(scratch);
  struct stat st {};
  if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    // Both, whichever fails: each is worth having back on its own.
    const bool owned = ::lchown(path, uid, gid) == 0;
    const bool moded = ::chmod(path, mode) == 0;
    ::_exit(owned && moded ? 0 : 1);
  }
  ::_exit(0);
}

}  // namespace

base::Result<std::unique_ptr<OwnerGuard>> OwnerGuard::Start(const std::string& path, uid_t uid,
                                                            gid_t gid, mode_t mode) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::SystemError("pipe", "", errno);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int fork_errno = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return base::SystemError("fork", "", fork_errno);
  }
  if (pid == 0) RunGuard(fds[0], path.c_str(), uid, gid, mode);
  ::close(fds[0]);
  return std::unique_ptr<OwnerGuard>(new OwnerGuard(fds[1], pid));
}

OwnerGuard::~OwnerGuard() { End(); }

void OwnerGuard::WatchGroup(pid_t group, const std::string& scratch) {
  if (write_fd_ < 0) return;
  const std::uint16_t length =
      scratch.size() <= kMaxScratchPath ? static_cast<std::uint16_t>(scratch.size()) : 0;
  char message[1 + sizeof group + sizeof length + kMaxScratchPath];
  message[0] = kGroupFollows;
  std::memcpy(message + 1, &group, sizeof group);
  std::memcpy(message + 1 + sizeof group, &length, sizeof length);
  std::memcpy(message + 1 + sizeof group + sizeof length, scratch.data(), length);
  // One write below PIPE_BUF: the guard reads the whole message or none of it.
  (void)!::write(write_fd_, message, 1 + sizeof group + sizeof length + length);
}

void OwnerGuard::Dismiss() {
  if (write_fd_ < 0) return;
  (void)!::write(write_fd_, &kDismissed, 1);
  End();
}

void OwnerGuard::End() {
  if (write_fd_ < 0) return;
  ::close(write_fd_);
  write_fd_ = -1;
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void EndProcessGroup(pid_t group) {
  if (group <= 0) return;
  for (;;) {
    // Again on every round: a member may have forked before the first signal reached it.
    if (::kill(-group, SIGKILL) != 0 && errno == ESRCH) return;
    if (!GroupHasLiveMember(group)) return;
    timespec pause{0, kGroupPollNanos};
    while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
}

}  // namespace agent::restoreenv::internal
