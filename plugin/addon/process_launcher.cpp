#include "plugin/addon/process_launcher.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  for (unsigned fd = first; fd <= last && fd < end; ++fd) close(static_cast<int>(fd));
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

  for (auto& [fd, redirection] : redirections_) {
    TARVO_SAFE_ASSERT(redirection.Status == FORK_STATUS_BEFORE);
    TARVO_SAFE_ASSERT(redirection.Pipe[0] == -1 && redirection.Pipe[1] == -1);
    // Close-on-exec, so that a child another host thread forks meanwhile never holds our pipe.
    if (pipe2(redirection.Pipe, O_CLOEXEC) != 0) {
      CloseAllEnds();
      return -1;
    }
    *redirection.NewFd = redirection.ParentEnd();
  }

  if (getenv(kErrorReportVariable) != nullptr) SetEnvironment(kErrorReportVariable);
  const std::vector<std::string> environment = ChildEnvironment();
  std::vector<const char*> environment_pointers;
  environment_pointers.reserve(environment.size() + 1);
  for (const std::string& entry : environment) environment_pointers.push_back(entry.c_str());
  environment_pointers.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == -1) {
    CloseAllEnds();
    return -1;
  }
  if (pid == 0) RunChild(environment_pointers);

  process_id_ = pid;
  for (auto& [fd, redirection] : redirections_) {
    redirection.Status = FORK_STATUS_PARENT;
    redirection.CloseEnds();
  }
  return pid;
}

void ProcessLauncher::RunChild(const std::vector<const char*>& environment) noexcept {
  int32_t highest_target = 2;
  for (auto& [fd, redirection] : redirections_) {
    redirection.Status = FORK_STATUS_CHILD;
    highest_target = std::max(highest_target, fd);
  }
  // Lift every child end above all targets first, so that no dup2 below overwrites an end that a
  // later redirection still needs (the host may have had 0, 1 or 2 closed).
  for (auto& [fd, redirection] : redirections_) {
    TARVO_SAFE_ASSERT(redirection.Status == FORK_STATUS_CHILD);
    const int lifted = fcntl(redirection.ChildEnd(), F_DUPFD_CLOEXEC, highest_target + 1);
    if (lifted == -1 || dup2(lifted, fd) == -1) _exit(127);
  }
  for (auto& [fd, redirection] : redirections_) {
    const int32_t parent_end = redirection.ParentEnd();
    if (parent_end != -1 && redirections_.count(parent_end) == 0) SafeClose(parent_end);
  }
  int null_fd = -1;
  for (int fd = 0; fd <= 2; ++fd) {
    if (redirections_.count(fd) != 0) continue;
    if (null_fd == -1 && (null_fd = open("/dev/null", O_RDWR)) == -1) _exit(127);
    if (null_fd != fd && dup2(null_fd, fd) == -1) _exit(127);
  }

  DisableSafeCloseCheck();
  // Everything from 3 up except the redirected descriptors (whose numbers are ascending here).
  unsigned first = 3;
  for (const auto& [fd, redirection] : redirections_) {
    if (fd < 3) continue;
    CloseRange(first, static_cast<unsigned>(fd) - 1);
    first = static_cast<unsigned>(fd) + 1;
  }
  CloseRange(first, ~0U);

  sigset_t all;
  sigfillset(&all);
  sigprocmask(SIG_UNBLOCK, &all, nullptr);

  const char* const argv[] = {kShell, "-c", command_line_.c_str(), nullptr};
  execve(kShell, const_cast<char* const*>(argv), const_cast<char* const*>(environment.data()));
  _exit(127);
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
