#include "agents/exec/internal/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "agents/base/scope_exit.h"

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
};

// The kernel's own sigaction record (rt_sigaction takes this layout, not the C library's).
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// Marks every descriptor from 3 up close-on-exec; runs in the child.
void CloseOnExecAbove2() {
#ifdef SYS_close_range
  constexpr unsigned kCloseRangeCloexec = 1U << 2;
  if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) == 0) return;
#endif
  rlimit lim{};
  long max_fd = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    max_fd = static_cast<long>(lim.rlim_cur);
  }
  for (long fd = 3; fd < max_fd; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

// The clone child. It shares the agent's memory and its thread's TLS until exec: it allocates
// nothing, takes no lock and changes credentials with raw system calls (glibc's wrappers would
// try to reach the agent's other threads).
int CloneChildMain(void* arg) {
  auto* child = static_cast<CloneChild*>(arg);
  const SpawnRequest& req = *child->request;
  auto fail = [&](ChildStage stage) {
    child->failed_errno = errno;
    child->failed_stage = stage;
    ::_exit(127);
  };
  // Every signal is still blocked (the parent blocked them before clone): no handler of the
  // agent can run here before the dispositions are reset. Raw calls: the C library's would skip
  // its own internal signals, and a sanitizer's would run its own code in the shared memory.
  KernelSigaction dfl{};
  dfl.handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) {
      ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
    }
  }
  const std::uint64_t none = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  if (req.setsid && ::setsid() < 0) fail(ChildStage::kExec);
  if (req.chroot != nullptr) {
    if (::chroot(req.chroot) != 0) fail(ChildStage::kExec);
    // Without a working directory the child would sit outside its new root.
    if (req.dir == nullptr && ::chdir("/") != 0) fail(ChildStage::kExec);
  }
  if (const Credential* cred = req.credential) {
    if (::syscall(SYS_setgroups, cred->groups.size(), cred->groups.data()) != 0) {
      fail(ChildStage::kExec);
    }
    if (::syscall(SYS_setgid, cred->gid) != 0) fail(ChildStage::kExec);
    if (::syscall(SYS_setuid, cred->uid) != 0) fail(ChildStage::kExec);
  }
  if (req.dir != nullptr && ::chdir(req.dir) != 0) fail(ChildStage::kChdir);
  for (int i = 0; i < 3; ++i) {
    if (::dup2(req.stdio[i], i) < 0) fail(ChildStage::kExec);
  }
  CloseOnExecAbove2();
  ::execve(req.path, req.argv, req.envp);
  fail(ChildStage::kExec);
  return 127;
}

}  // namespace

base::Result<pid_t> Spawn(const SpawnRequest& req) {
  void* stack = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return base::SystemError("fork/exec", req.path, errno);
  base::ScopeExit unmap([&] { ::munmap(stack, kChildStackBytes); });

  CloneChild child{&req};
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // CLONE_VFORK: this thread goes on only once the child has exec'd or ended, so the stack and
  // the request outlive every use the child makes of them.
  const pid_t pid = ::clone(CloneChildMain, static_cast<char*>(stack) + kChildStackBytes,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
  const int clone_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::SystemError("fork/exec", req.path, clone_errno);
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
