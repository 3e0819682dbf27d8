#include "agents/core/freeze/freeze_process.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "agents/base/duration.h"
#include "agents/base/log.h"
#include "agents/base/strings.h"
#include "agents/core/db/shared_tables.h"

namespace agent::core {

using base::Error;
using base::Result;

namespace {

// The kernel appends this to the link of an executable that was replaced or deleted; the
// freeze child still counts as ours after an upgrade of the agent in place.
constexpr std::string_view kDeletedSuffix = " (deleted)";
// SIGKILL ends even a stopped process at once; this only bounds the wait for the kernel.
constexpr std::chrono::seconds kKillWaitTimeout{2};

// Direct system calls: glibc 2.36 declares its pidfd wrappers without C linkage.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int PidfdSendSignal(int fd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0U));
}

std::string StripDeleted(std::string path) {
  if (path.ends_with(kDeletedSuffix)) path.resize(path.size() - kDeletedSuffix.size());
  return path;
}

}  // namespace

Result<ProcessHandle> ProcessHandle::Open(pid_t pid) {
  if (pid <= 0) return base::SystemError("pidfd_open", std::to_string(pid), ESRCH);
  const int fd = PidfdOpen(pid);
  if (fd < 0) {
    const int e = errno;
    return base::SystemError("pidfd_open", std::to_string(pid), e);
  }
  // A pid file descriptor is close-on-exec from the start.
  return ProcessHandle(pid, fd);
}

ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : pid_(other.pid_), fd_(std::exchange(other.fd_, -1)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = other.pid_;
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProcessHandle::~ProcessHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Error ProcessHandle::Signal(int signal) const {
  if (PidfdSendSignal(fd_, signal) != 0) {
    const int e = errno;
    return base::SystemError("kill", "", e);
  }
  return Error();
}

bool ProcessHandle::WaitExited(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool IsProcessGone(const Error& err) {
  const base::Errno* e = base::As<base::Errno>(err);
  return e != nullptr && e->code == ESRCH;
}

Error StopOtherProcessAndWaitItExits(const ProcessHandle& process, int signal) {
  if (Error err = process.Signal(signal)) {
    return base::WrapWithText(
        err, fmt::format("failed to send signal to process {}: {}", process.pid(), err.Message()));
  }
  if (process.WaitExited(kStopProcessTimeout)) return Error();
  // A stopped or hung freeze child would keep the database locked for good: it is ended the
  // hard way, so the server drops its session. The attempt still failed.
  base::LogWarn("Killing process {}, which did not end within {}", process.pid(),
                base::FormatDuration(kStopProcessTimeout));
  if (Error err = process.Signal(SIGKILL); !err) (void)process.WaitExited(kKillWaitTimeout);
  return base::NewError(fmt::format("process {} is still running after {}", process.pid(),
                                    base::FormatDuration(kStopProcessTimeout)));
}

Result<bool> IsProcessZombie(base::FileSystem& fs, pid_t pid) {
  auto status = base::ReadFile(fs, fmt::format("/proc/{}/status", pid));
  if (!status) return status.error();
  for (const std::string_view line : base::Lines(*status)) {
    if (const auto state = MatchProcessState(line)) return *state == 'Z';
  }
  return base::NewError("something went wrong");
}

Result<std::string> SelfExecutable(base::FileSystem& fs) {
  auto link = fs.ReadLink("/proc/self/exe");
  if (!link) return link.error();
  return StripDeleted(std::move(*link));
}

bool IsFreezeChild(base::FileSystem& fs, pid_t pid) {
  auto self = SelfExecutable(fs);
  auto exe = fs.ReadLink(fmt::format("/proc/{}/exe", pid));
  if (!self || !exe || StripDeleted(std::move(*exe)) != *self) return false;
  auto cmdline = base::ReadFile(fs, fmt::format("/proc/{}/cmdline", pid));
  if (!cmdline) return false;
  const std::vector<std::string_view> args = base::Lines(*cmdline, '\0');
  return std::find(args.begin(), args.end(), kDbFreezeOnlyFlag) != args.end();
}

}  // namespace agent::core
