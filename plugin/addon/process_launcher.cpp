#include "plugin/addon/process_launcher.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/safe_close.h"

extern char** environ;

namespace {

constexpr const char* kShell = "/bin/bash";
constexpr const char* kErrorReportVariable = "VELMORA_ERROR_REPORT_FILE";

std::string_view RequestName(std::string_view request) {
  return request.substr(0, request.find('='));
}

// Closes [first, last] in the child; falls back to one close per number where the kernel lacks
// close_range.
void CloseRange(unsigned first, unsigned last) {
  if (first > last) return;
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
  const long open_max = sysconf(_SC_OPEN_MAX);
  const unsigned end = open_max < 0 ? 1024u : static_cast<unsigned>(open_max);
  for (unsigned fd = first; fd <= last && fd < end; ++fd) syscall(SYS_close, fd);
}

struct ChildRedirection {
  int target;      // the child's descriptor
  int child_end;   // duplicated onto it
  int parent_end;  // closed in the child
};

// Everything the child needs, made by the parent; the child only reads it.
struct ChildPlan {
  std::vector<ChildRedirection> redirections;  // ascending targets
  int highest_target = 2;
  std::vector<const char*> environment;  // null-terminated
  std::vector<const char*> arguments;    // null-terminated
};

constexpr size_t kChildStackBytes = 256 * 1024;

// Runs in the child, on its own stack, in the parent's memory: it may write nothing but its own
// locals, so no assertion, no safe-close switch, no status change, no allocation. Any failure ends
// the child with 127.
[[noreturn]] int RunChild(void* argument) noexcept {
  const ChildPlan& plan = *static_cast<const ChildPlan*>(argument);
  // A handler of the host would run on the host's memory: until exec, signals take their default
  // action, as they would after it.
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction action = {};
    if (sigaction(signal_number, nullptr, &action) != 0 || action.sa_handler == SIG_IGN ||
        action.sa_handler == SIG_DFL) {
      continue;
    }
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
  }

  // Lift every child end above all targets first, so that no dup2 below overwrites an end that a
  // later redirection still needs (the host may have had 0, 1 or 2 closed).
  for (const ChildRedirection& redirection : plan.redirections) {
    const int lifted = fcntl(redirection.child_end, F_DUPFD_CLOEXEC, plan.highest_target + 1);
    if (lifted == -1 || dup2(lifted, redirection.target) == -1) _exit(127);
  }
  const auto is_target = [&](int fd) {
    for (const ChildRedirection& redirection : plan.redirections) {
      if (redirection.target == fd) return true;
    }
    return false;
  };
  for (const ChildRedirection& redirection : plan.redirections) {
    if (!is_target(redirection.parent_end)) SafeClose(redirection.parent_end);
  }
  int null_fd = -1;
  for (int fd = 0; fd <= 2; ++fd) {
    if (is_target(fd)) continue;
    if (null_fd == -1 && (null_fd = open("/dev/null", O_RDWR)) == -1) _exit(127);
    if (null_fd != fd && dup2(null_fd, fd) == -1) _exit(127);
  }

  // Everything from 3 up except the targets (ascending here). Not through SafeClose: most of these
  // numbers are not open.
  unsigned first = 3;
  for (const ChildRedirection& redirection : plan.redirections) {
    if (redirection.target < 3) continue;
    CloseRange(first, static_cast<unsigned>(redirection.target) - 1);
    first = static_cast<unsigned>(redirection.target) + 1;
  }
  CloseRange(first, ~0U);

  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_UNBLOCK, &all, nullptr);
  execve(kShell, const_cast<char* const*>(plan.arguments.data()),
         const_cast<char* const*>(plan.environment.data()));
  _exit(127);
}

// Starts the child with its own stack in the parent's memory; the calling thread resumes once the
// child has executed the shell or ended. The child's id, or -1.
pid_t StartChild(const ChildPlan& plan) {
  void* stack = mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // Blocked until the child has reset the host's handlers; the child unblocks them itself.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer takes every clone for a fork and would mark the shared state as a forked
  // child's: copy the memory instead.
  const pid_t pid = fork();
  if (pid == 0) RunChild(const_cast<ChildPlan*>(&plan));
#else
  const pid_t pid = clone(RunChild, static_cast<char*>(stack) + kChildStackBytes,
                          CLONE_VM | CLONE_VFORK | SIGCHLD, const_cast<ChildPlan*>(&plan));
#endif
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // The child's frames never returned: their red zones are still marked in the shared shadow.
  __asan_unpoison_memory_region(stack, kChildStackBytes);
#endif
  munmap(stack, kChildStackBytes);
  return pid;
}

}  // namespace

void Redirection::CloseEnds() {
  switch (Status) {
    case FORK_STATUS_BEFORE:
      for (int32_t& end : Pipe) {
        if (end != -1) SafeClose(end);
        end = -1;
      }
      return;
    case FORK_STATUS_PARENT: {
      int32_t& child_end = ChildWrites ? Pipe[1] : Pipe[0];
      if (child_end != -1) SafeClose(child_end);
      child_end = -1;
      return;
    }
    case FORK_STATUS_CHILD: {
      int32_t& parent_end = ChildWrites ? Pipe[0] : Pipe[1];
      if (parent_end != -1) SafeClose(parent_end);
      parent_end = -1;
      return;
    }
  }
}

ProcessLauncher::~ProcessLauncher() {
  if (must_wait_ && process_id_ != -1) {
    SafeAssertFailed("!\"Wait() method is not called\"", __FILE__, __LINE__);
    Wait(process_id_);
  }
  CloseAllEnds();
}

void ProcessLauncher::CloseAllEnds() {
  for (auto& [fd, redirection] : redirections_) redirection.CloseEnds();
}

void ProcessLauncher::SetEnvironment(const std::string& request) {
  const std::string_view name = RequestName(request);
  const auto same =
      std::find_if(environment_requests_.begin(), environment_requests_.end(),
                   [&](const std::string& known) { return RequestName(known) == name; });
  if (same != environment_requests_.end()) {
    *same = request;
  } else {
    environment_requests_.push_back(request);
  }
}

void ProcessLauncher::AddRedirection(int32_t fd, int32_t* new_fd, bool child_writes) {
  if (fd < 0 || new_fd == nullptr) return;
  Redirection redirection;
  redirection.Fd = fd;
  redirection.NewFd = new_fd;
  redirection.ChildWrites = child_writes;
  redirections_.emplace(fd, redirection);
}

// Built before the start so that the child, between fork and exec, touches no heap.
std::vector<std::string> ProcessLauncher::ChildEnvironment() const {
  std::vector<std::string> result;
  std::vector<bool> used(environment_requests_.size(), false);
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.find('=') == std::string_view::npos) continue;
    const std::string_view name = RequestName(text);
    const std::string* request = nullptr;
    for (size_t i = 0; i < environment_requests_.size(); ++i) {
      if (RequestName(environment_requests_[i]) != name) continue;
      used[i] = true;
      request = &environment_requests_[i];
    }
    if (request == nullptr) {
      result.emplace_back(text);
    } else if (request->find('=') != std::string::npos) {
      result.push_back(*request);
    }
  }
  for (size_t i = 0; i < environment_requests_.size(); ++i) {
    const std::string& request = environment_requests_[i];
    if (!used[i] && request.find('=') != std::string::npos && request[0] != '=') {
      result.push_back(request);
    }
  }
  return result;
}

pid_t ProcessLauncher::Start() {
  if (process_id_ != -1) {
    SafeAssertFailed("!\"process already running\"", __FILE__, __LINE__);
    return process_id_;
  }
  if (command_line_.empty()) {
    SafeAssertFailed("!\"both cmdline and args is set or empty\"", __FILE__, __LINE__);
    return -1;
  }
  PrepareSafeClose();

  ChildPlan plan;
  for (auto& [fd, redirection] : redirections_) {
    TARVO_SAFE_ASSERT(redirection.Status == FORK_STATUS_BEFORE);
    TARVO_SAFE_ASSERT(redirection.Pipe[0] == -1 && redirection.Pipe[1] == -1);
    // Close-on-exec, so that a child another host thread forks meanwhile never holds our pipe.
    if (pipe2(redirection.Pipe, O_CLOEXEC) != 0) {
      CloseAllEnds();
      return -1;
    }
    *redirection.NewFd = redirection.ParentEnd();
    plan.redirections.push_back({fd, redirection.ChildEnd(), redirection.ParentEnd()});
    plan.highest_target = std::max(plan.highest_target, fd);
  }

  if (getenv(kErrorReportVariable) != nullptr) SetEnvironment(kErrorReportVariable);
  const std::vector<std::string> environment = ChildEnvironment();
  for (const std::string& entry : environment) plan.environment.push_back(entry.c_str());
  plan.environment.push_back(nullptr);
  plan.arguments = {kShell, "-c", command_line_.c_str(), nullptr};

  const pid_t pid = StartChild(plan);
  if (pid == -1) {
    CloseAllEnds();
    return -1;
  }
  process_id_ = pid;
  for (auto& [fd, redirection] : redirections_) {
    redirection.Status = FORK_STATUS_PARENT;
    redirection.CloseEnds();
  }
  return pid;
}

int32_t Wait(pid_t process_id) {
  int status = 0;
  pid_t result;
  do {
    result = waitpid(process_id, &status, 0);
  } while (result == -1 && errno == EINTR);
  if (result != process_id || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

pid_t CreateProcessWithPipes(const std::string& command, bool remove_loader_variables,
                             int32_t* stdin_fd, int32_t* stdout_fd,
                             const char* const* extra_environment) {
  ProcessLauncher launcher;
  launcher.SetMustWait(false);
  launcher.SetCommandLine(command);
  if (remove_loader_variables) {
    launcher.SetEnvironment("LD_LIBRARY_PATH");
    launcher.SetEnvironment("LD_PRELOAD");
  }
  for (const char* const* entry = extra_environment; entry != nullptr && *entry != nullptr;
       ++entry) {
    launcher.SetEnvironment(*entry);
  }
  if (stdin_fd != nullptr && stdout_fd != nullptr && *stdin_fd == *stdout_fd) {
    SafeAssertFailed("!\"fd of input and output should be different\"", __FILE__, __LINE__);
    return -1;
  }
  if (stdin_fd != nullptr) launcher.AddRedirection(*stdin_fd, stdin_fd, false);
  if (stdout_fd != nullptr) launcher.AddRedirection(*stdout_fd, stdout_fd, true);
  return launcher.Start();
}

int32_t CreateProcessWaitCollectOut(std::string& output, const std::string& command,
                                    bool remove_loader_variables,
                                    const char* const* extra_environment) {
  output.clear();
  int32_t out_fd = 1;
  const pid_t pid =
      CreateProcessWithPipes(command, remove_loader_variables, nullptr, &out_fd, extra_environment);
  if (pid == -1) return -1;
  char block[4096];
  for (;;) {
    const ssize_t n = read(out_fd, block, sizeof(block));
    if (n > 0) {
      output.append(block, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // Read to the end before waiting: a child blocked on a full pipe would never exit.
      break;
    }
  }
  SafeClose(out_fd);
  return Wait(pid);
}
