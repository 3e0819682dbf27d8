#pragma once
// Process operations shared by the freeze, thaw and the private server's stop: finding out
// whether a process is the agent's own freeze child, signalling it through a pid file descriptor
// (so a recycled pid is never hit) and waiting for it to end. Thread-compatible; a
// ProcessHandle is used by one thread at a time.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"

namespace agent::core {

// The argument that makes the agent the freeze child.
inline constexpr std::string_view kDbFreezeOnlyFlag = "--db-freeze-only";

// How long a signalled process is given to end.
inline constexpr std::chrono::seconds kStopProcessTimeout{5};

// One process, pinned by a pid file descriptor: once opened, signals reach this process or none.
class ProcessHandle {
 public:
  // Fails with an error for which IsProcessGone holds when no such process exists.
  static base::Result<ProcessHandle> Open(pid_t pid);

  ProcessHandle(ProcessHandle&& other) noexcept;
  ProcessHandle& operator=(ProcessHandle&& other) noexcept;
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  ~ProcessHandle();

  pid_t pid() const { return pid_; }
  // Readable once the process has ended.
  int fd() const { return fd_; }
  // Sends a signal; signal 0 probes whether the process still runs.
  base::Error Signal(int signal) const;
  // Waits up to `timeout` for the process to end (a zombie has ended); true when it has.
  bool WaitExited(std::chrono::milliseconds timeout) const;

 private:
  ProcessHandle(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_ = 0;
  int fd_ = -1;
};

// True for the error of a process that no longer exists (ESRCH).
bool IsProcessGone(const base::Error& err);

// Sends `signal` and waits up to five seconds for the process to end; one still there then (a
// stopped or hung process) is killed with SIGKILL, and the call fails all the same.
// Errors: "failed to send signal to process %d: %w", "process %d is still running after 5s".
base::Error StopOtherProcessAndWaitItExits(const ProcessHandle& process, int signal);

// Whether /proc/<pid>/status says the process is a zombie; "something went wrong" when no state
// line with one of the letters D, I, S, R, T, Z is found.
base::Result<bool> IsProcessZombie(base::FileSystem& fs, pid_t pid);

// Whether the process runs this agent's executable with the freeze-child flag among its
// arguments. Unreadable process data (gone, or not ours to read) answers false.
bool IsFreezeChild(base::FileSystem& fs, pid_t pid);

// The path of the running executable.
base::Result<std::string> SelfExecutable(base::FileSystem& fs);

}  // namespace agent::core
