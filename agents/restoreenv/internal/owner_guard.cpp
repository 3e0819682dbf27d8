#include "agents/restoreenv/internal/owner_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "agents/base/error.h"

namespace agent::restoreenv::internal {
namespace {

constexpr char kDismissed = 'd';
constexpr int kFallbackMaxFd = 65536;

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
  char byte = 0;
  ssize_t n = 0;
  do {
    n = ::read(STDIN_FILENO, &byte, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1 && byte == kDismissed) ::_exit(0);
  struct stat st {};
  if (::lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
    (void)::lchown(path, uid, gid);
    (void)::chmod(path, mode);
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

}  // namespace agent::restoreenv::internal
