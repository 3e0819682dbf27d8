#include "agents/exec/internal/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace agent::exec::internal {
namespace {

// The clone child's own stack: it runs only a few system calls before exec.
constexpr std::size_t kChildStackBytes = 64 * 1024;

enum class ChildStage : int { kNone = 0, kChdir = 1, kExec = 2 };

// Shared with the clone child, which writes it before it gives up; the parent reads it once the
// child has exec'd or ended.
struct CloneChild {
  const SpawnRequest* request;
  ChildStage failed_stage = ChildStage::kNone;
  int failed_errno = 0;
  int report_fd = -1;  // a forked child, which shares nothing, reports through this pipe instead
};

// The kernel's own sigaction record (rt_sigaction takes this layout, not the C library's).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// The clone child shares the agent's memory, and with it a thread sanitizer's record of the
// thread that started it: none of the child's code may be instrumented, and it makes only raw
// system calls, never the C library's wrappers that a sanitizer intercepts (its _exit would run
// the sanitizer's exit in the shared memory).
#define CLONE_CHILD_CODE __attribute__((no_sanitize("thread", "address", "undefined")))

CLONE_CHILD_CODE long Sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  return ::syscall(number, a, b, c, d, e);
}

// mount_setattr's record and flags (<linux/mount.h>, which clashes with <sys/mount.h>).
struct SpawnMountAttr {
  std::uint64_t attr_set;
  std::uint64_t attr_clr;
  std::uint64_t propagation;
  std::uint64_t userns_fd;
};
constexpr std::uint64_t kSpawnMountAttrReadOnly = 0x1;
constexpr long kSpawnAtRecursive = 0x8000;

// Gives the child a mount namespace of its own in which every mount is read-only; the agent's
// mounts stay as they are.
CLONE_CHILD_CODE long ReadOnlyMounts() {
  if (Sys(SYS_unshare, CLONE_NEWNS) != 0) return -1;
  SpawnMountAttr attr{};
  attr.attr_set = kSpawnMountAttrReadOnly;
  return Sys(SYS_mount_setattr, AT_FDCWD, reinterpret_cast<long>("/"), kSpawnAtRecursive,
             reinterpret_cast<long>(&attr), sizeof attr);
}

// Marks every descriptor from 3 up close-on-exec; runs in the child.
CLONE_CHILD_CODE void CloseOnExecAbove2() {
#ifdef SYS_close_range
  constexpr unsigned kCloseRangeCloexec = 1U << 2;
  if (Sys(SYS_close_range, 3, ~0U, kCloseRangeCloexec) == 0) return;
#endif
  rlimit lim{};
  long max_fd = 65536;
  if (Sys(SYS_getrlimit, RLIMIT_NOFILE, reinterpret_cast<long>(&lim)) == 0 &&
      lim.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<long>(lim.rlim_cur);
  }
  for (long fd = 3; fd < max_fd; ++fd) Sys(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
}

// Records why the child gives up, for the parent to read once the child has ended.
[[noreturn]] CLONE_CHILD_CODE void ChildFails(CloneChild* child, ChildStage stage) {
  child->failed_errno = errno;
  child->failed_stage = stage;
  if (child->report_fd >= 0) {
    const int record[2] = {static_cast<int>(stage), child->failed_errno};
    Sys(SYS_write, child->report_fd, reinterpret_cast<long>(record), sizeof record);
  }
  for (;;) Sys(SYS_exit_group, 127);
}

// The clone child. It shares the agent's memory and its thread's TLS until exec: it allocates
// nothing, takes no lock and changes credentials with raw system calls (glibc's wrappers would
// try to reach the agent's other threads).
CLONE_CHILD_CODE int CloneChildMain(void* arg) {
  auto* child = static_cast<CloneChild*>(arg);
  const SpawnRequest& req = *child->request;
  // Every signal is still blocked (the parent blocked them before clone): no handler of the
  // agent can run here before the dispositions are reset. Raw calls: the C library's would skip
  // its own internal signals.
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      Sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof dfl.mask);
    }
  }
  const std::uint64_t none = 0;
  Sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
  if (req.setsid && Sys(SYS_setsid) < 0) ChildFails(child, ChildStage::kExec);
  if (req.read_only_mounts && ReadOnlyMounts() != 0) ChildFails(child, ChildStage::kExec);
  if (req.chroot != nullptr) {
    if (Sys(SYS_chroot, reinterpret_cast<long>(req.chroot)) != 0) {
      ChildFails(child, ChildStage::kExec);
    }
    // Without a working directory the child would sit outside its new root.
    if (req.dir == nullptr && Sys(SYS_chdir, reinterpret_cast<long>("/")) != 0) {
      ChildFails(child, ChildStage::kExec);
    }
  }
  if (const Credential* cred = req.credential) {
    if (Sys(SYS_setgroups, static_cast<long>(cred->groups.size()),
            reinterpret_cast<long>(cred->groups.data())) != 0) {
      ChildFails(child, ChildStage::kExec);
    }
    if (Sys(SYS_setgid, cred->gid) != 0) ChildFails(child, ChildStage::kExec);
    if (Sys(SYS_setuid, cred->uid) != 0) ChildFails(child, ChildStage::kExec);
  }
  if (req.dir != nullptr && Sys(SYS_chdir, reinterpret_cast<long>(req.dir)) != 0) {
    ChildFails(child, ChildStage::kChdir);
  }
  for (int i = 0; i < 3; ++i) {
    if (Sys(SYS_dup2, req.stdio[i], i) < 0) ChildFails(child, ChildStage::kExec);
  }
  // After the credentials, whose change would clear it. An agent that ended before the setting
  // took effect has left the child to another parent, which the setting never watches.
  if (req.parent_death_signal != 0) {
    if (Sys(SYS_prctl, PR_SET_PDEATHSIG, req.parent_death_signal) != 0) {
      ChildFails(child, ChildStage::kExec);
    }
    if (Sys(SYS_getppid) != req.parent) {
      errno = ESRCH;
      ChildFails(child, ChildStage::kExec);
    }
  }
  CloseOnExecAbove2();
  Sys(SYS_execve, reinterpret_cast<long>(req.path), reinterpret_cast<long>(req.argv),
      reinterpret_cast<long>(req.envp));
  ChildFails(child, ChildStage::kExec);
}

#if defined(__SANITIZE_THREAD__)
// The thread sanitizer takes every clone for a fork and resets its own state in the child, which
// here shares the agent's memory, so later reports are false. Its builds fork, and the child's
// failure comes back through a close-on-exec pipe that its exec closes.
pid_t StartChild(CloneChild& child) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  child.report_fd = fds[1];
  const pid_t pid = ::fork();
  if (pid == 0) CloneChildMain(&child);
  const int fork_errno = errno;
  ::close(fds[1]);
  if (pid > 0) {
    int record[2];
    ssize_t n;
    do {
      n = ::read(fds[0], record, sizeof record);
    } while (n < 0 && errno == EINTR);
    if (n == sizeof record) {
      child.failed_stage = static_cast<ChildStage>(record[0]);
      child.failed_errno = record[1];
    }
  }
  ::close(fds[0]);
  errno = fork_errno;
  return pid;
}
#else
pid_t StartChild(CloneChild& child) {
  void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // CLONE_VFORK: this thread goes on only once the child has exec'd or ended, so the stack and
  // the request outlive every use the child makes of them.
  const pid_t pid = ::clone(CloneChildMain, static_cast<char*>(stack) + kChildStackBytes,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
  const int clone_errno = errno;
  ::munmap(stack, kChildStackBytes);
  errno = clone_errno;
  return pid;
}
#endif

}  // namespace

base::Result<pid_t> Spawn(const SpawnRequest& req) {
  CloneChild child{&req};
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = StartChild(child);
  const int start_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::SystemError("fork/exec", req.path, start_errno);
  if (child.failed_stage == ChildStage::kNone) return pid;

  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (child.failed_stage == ChildStage::kChdir) {
    return base::SystemError("chdir", req.dir, child.failed_errno);
  }
  return base::SystemError("fork/exec", req.path, child.failed_errno);
}

}  // namespace agent::exec::internal
