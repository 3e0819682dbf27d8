/*
 * Makes sure that no other database server is using the backup's socket before a restore starts
 * its own there. `EnsureBackupDBServerFree` drives the rest in a polling loop: it probes the
 * socket for a live peer, asks the plugin service whether a database operation is running, and
 * only after a clear "no" lets `ReapStrayMysqld` verify and stop the peer. Anything uncertain,
 * such as a failed probe, a silent plugin service or an unverified process, means waiting, until
 * the socket is free or the deadline passes.
 */
#include "agents/dbserver/backup_guard.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agents/base/duration.h"
#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/core/db/shared_tables.h"
#include "agents/core/freeze/freeze_process.h"
#include "agents/core/freeze/plugin_rpc.h"
#include "agents/dbserver/server_files.h"

namespace agent::dbserver {

using base::Error;
using base::Result;
using namespace std::chrono_literals;

namespace {

// Each limits one blocking call within a round of the polling loop; the loop's own deadline is not
// passed to these calls.
constexpr auto kPluginTimeout = 3s;
constexpr auto kConnectTimeout = 1s;

// Connects without blocking longer than kConnectTimeout; -1 when nobody accepts.
int ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  // The path must fit with its terminating NUL: `sun_path` has 108 bytes on Linux, so 107
  // characters is the longest accepted.
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (errno == EINPROGRESS || errno == EAGAIN) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, static_cast<int>(kConnectTimeout.count() * 1000)) == 1 &&
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) {
      return fd;
    }
  }
  ::close(fd);
  return -1;
}

// True when the process has ended; false at once for a process in state D or Z, or when the
// context ends, or after `timeout`.
bool WaitProcessExit(const base::ContextPtr& ctx, base::FileSystem& fs,
                     const core::ProcessHandle& process, std::chrono::milliseconds timeout,
                     std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Signal 0 delivers nothing and only tests whether the process can still be signalled.
    if (process.Signal(0)) return true;
    auto state = ProcessState(fs, process.pid());
    // Waiting longer is pointless: a D process does not act on signals until its kernel call
    // returns, and a Z process has already ended and only awaits its parent. Callers read the
    // state again to tell the two apart.
    if (state && (*state == 'D' || *state == 'Z')) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Sleeps for one poll interval at most, and never past the deadline: with a poll of 500 ms and
    // 120 ms left it waits 120 ms. The lower bound of zero covers a deadline that passed since the
    // loop's check.
    if (process.WaitExited(std::max(0ms, std::min(poll, left)))) return true;
    if (ctx->Done()) return false;
  }
  return false;
}

bool StateIs(base::FileSystem& fs, pid_t pid, char letter) {
  auto state = ProcessState(fs, pid);
  return state && *state == letter;
}

// SIGTERM comes first because it lets mysqld flush and close its data files; SIGKILL follows only
// if that brings no exit. A process that vanishes before either signal counts as stopped, and so
// does a zombie, which no longer holds files or sockets. A process in state D after the first wait
// is an error, as SIGKILL could not end it either.
Error StopStrayMysqld(const base::ContextPtr& ctx, base::FileSystem& fs,
                      const core::ProcessHandle& process, const GuardTimings& timings) {
  const pid_t pid = process.pid();
  if (Error err = process.Signal(SIGTERM)) {
    if (core::IsProcessGone(err)) return {};
    return base::Wrap(err, fmt::format("SIGTERM to stray mysqld {}", pid));
  }
  if (WaitProcessExit(ctx, fs, process, timings.term_wait, timings.state_poll)) return {};
  auto state = ProcessState(fs, pid);
  if (state && *state == 'Z') return {};
  if (state && *state == 'D') {
    return base::NewError(fmt::format(
        "stray mysqld {} is in uninterruptible (D) state; manual intervention required", pid));
  }
  base::LogWarn("stray mysqld {} did not exit after {}; sending SIGKILL", pid,
                base::FormatDuration(timings.term_wait));
  if (Error err = process.Signal(SIGKILL)) {
    if (core::IsProcessGone(err)) return {};
    return base::Wrap(err, fmt::format("SIGKILL to stray mysqld {}", pid));
  }
  if (WaitProcessExit(ctx, fs, process, timings.kill_wait, timings.state_poll)) return {};
  if (StateIs(fs, pid, 'Z')) return {};
  return base::NewError(fmt::format("stray mysqld {} still present after SIGKILL", pid));
}

}  // namespace

// The answer has three forms: busy, idle, and not answered. An empty socket path or a failed query
// gives the last, which must not be read as idle, because the caller stops a process only on an
// answered "nothing in progress".
PluginAnswer PluginDBOpInProgress(const std::string& service_socket) {
  if (service_socket.empty()) return {};
  auto count = core::PluginOperationsInProgress(
      service_socket, std::chrono::duration_cast<std::chrono::milliseconds>(kPluginTimeout));
  if (!count) {
    base::LogWarn("could not query plugin service for in-progress operations: {}",
                  count.error().Message());
    return {};
  }
  return {*count > 0, true};
}

Result<pid_t> PeerPID(int fd) {
  int domain = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
    return base::SystemError("getsockopt", "", errno);
  }
  // Peer credentials identify a local process only on a unix socket, so other families are turned
  // away before the query.
  if (domain != AF_UNIX) return base::NewError("connection is not a unix socket");
  ucred cred{};
  // `getsockopt` overwrites the length with the size it returned, so it has to be set again for
  // the larger struct.
  len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::SystemError("getsockopt", "", errno);
  }
  return cred.pid;
}

Result<SocketProbe> ProbeBackupSocket(base::FileSystem& fs, const std::string& path) {
  // Does not follow a link at the path itself, so a link there is reported as not live, like a
  // missing file or a plain one. Links in the parent directories are resolved by `RealPath` below.
  auto info = fs.Lstat(path);
  if (!info) {
    if (base::Is(info.error(), base::kNotExist)) return SocketProbe{};
    return info.error();
  }
  if (!S_ISSOCK(info->mode)) return SocketProbe{};
  auto real = fs.RealPath(path);
  if (!real) return real.error();
  const int fd = ConnectUnix(*real);
  if (fd < 0) return SocketProbe{};
  auto pid = PeerPID(fd);
  if (::close(fd) != 0) {
    base::LogWarn("close backup socket probe failed: {}",
                  base::SystemError("close", "", errno).Message());
  }
  if (!pid) return pid.error();
  return SocketProbe{*pid, true};
}

// Two marks must agree: the process is chrooted into the backup, and it was started with
// --skip-networking. A mysqld serving the host has another root and fails the first. If either
// /proc entry cannot be read the answer is no, so an unverified process is not signalled.
bool IsBackupMysqld(base::FileSystem& fs, pid_t pid, const std::string& root) {
  auto target = fs.ReadLink(fmt::format("/proc/{}/root", pid));
  if (!target) return false;
  if (base::CleanPath(*target) != base::CleanPath(root)) return false;
  auto cmdline = base::ReadFile(fs, fmt::format("/proc/{}/cmdline", pid));
  if (!cmdline) return false;
  // The kernel separates the arguments with NUL bytes; spaces turn them into one searchable line.
  std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
  return cmdline->find("--skip-networking") != std::string::npos;
}

Result<char> ProcessState(base::FileSystem& fs, pid_t pid) {
  auto status = base::ReadFile(fs, fmt::format("/proc/{}/status", pid));
  if (!status) return status.error();
  if (const auto state = core::MatchProcessState(*status)) return *state;
  return base::NewError("could not parse process state");
}

// True means the process was stopped and its leftover files removed. False means nothing was done,
// either because it is already gone or because it is not the backup's mysqld, and the caller keeps
// polling.
Result<bool> ReapStrayMysqld(const base::ContextPtr& ctx, base::FileSystem& fs,
                             const std::string& root, const std::string& socket_path, pid_t pid,
                             const GuardTimings& timings) {
  // Taken before the checks: whatever is verified below is the process the signals reach.
  auto process = core::ProcessHandle::Open(pid);
  if (!process) {
    // Gone since the probe: the next probe finds the socket free.
    if (core::IsProcessGone(process.error())) return false;
    return process.error();
  }
  if (!IsBackupMysqld(fs, pid, root)) return false;
  base::LogWarn(
      "found stray backup mysqld pid {} on socket {} with no plugin operation in progress; "
      "shutting it down",
      pid, socket_path);
  if (Error err = StopStrayMysqld(ctx, fs, *process, timings)) return err;
  // The cleanup takes the socket as seen from inside the root: with root /mnt/b,
  // /mnt/b/run/mysql.sock becomes /run/mysql.sock. It runs only after the server has stopped,
  // since a running one still uses those files.
  std::string inside = socket_path;
  if (inside.starts_with(root)) inside.erase(0, root.size());
  if (Error err = RmOldMysqlFiles(root, inside)) return err;
  return true;
}

Error EnsureBackupDBServerFree(const base::ContextPtr& ctx, base::FileSystem& fs,
                               const restoreenv::RestoreConfigBase& config,
                               const std::string& socket, const GuardTimings& timings) {
  const std::string path = base::JoinPath({config.MountPoint, socket});
  auto [deadline_ctx, cancel] =
      base::WithTimeout(ctx, std::chrono::seconds(config.SocketReadyTimeout));
  // By name: clang 14 cannot capture a structured binding.
  base::ScopeExit release_deadline([&release = cancel] { release(); });
  for (;;) {
    auto probe = ProbeBackupSocket(fs, path);
    // A failed probe is not proof of a free socket, so it is logged and tried again instead of
    // ending the wait.
    if (!probe) {
      base::LogWarn("backup socket probe failed: {}", probe.error().Message());
    } else if (!probe->live) {
      return {};
    } else {
      const PluginAnswer answer = PluginDBOpInProgress(config.PluginServiceSocket);
      if (answer.in_progress) {
        base::LogInfo(
            "plugin has a database operation in progress; waiting before starting the backup "
            "database server");
      } else if (answer.answered) {
        auto reaped =
            ReapStrayMysqld(deadline_ctx, fs, config.MountPoint, path, probe->pid, timings);
        // A verified server that could not be stopped or cleaned up ends the wait at once with its
        // error.
        if (!reaped) return reaped.error();
        if (*reaped) return {};
        base::LogWarn(
            "live process {} on backup socket {} is not a verifiable backup mysqld; will not "
            "remove it, waiting",
            probe->pid, path);
      } else {
        base::LogWarn("backup socket {} is live but the plugin service is unreachable; waiting",
                      path);
      }
    }
    // Sleeps between rounds and returns true once the context ends, whether through the timeout or
    // the caller's cancellation; the wrapped error tells which.
    if (deadline_ctx->WaitFor(timings.poll)) {
      return base::Wrap(deadline_ctx->Err(),
                        "timed out waiting for the backup database server to become free");
    }
  }
}

}  // namespace agent::dbserver
