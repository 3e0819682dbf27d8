#pragma once
// The guard before a private server start: the server's socket lies inside the mounted backup,
// so a server left from an earlier restore of the same backup may still hold it. The guard polls
// the socket every 5 seconds up to the restore's socket time-out; while the panel extension's
// service reports database operations in progress it waits; when it reports none, a peer that is
// verifiably a private server of this very mount point (its root directory is the mount point and
// its command line carries "--skip-networking") is stopped and its socket files removed. Anything
// else is never touched. Signals go through a pid file descriptor taken before the verification,
// so a recycled process id is never hit. Runs on the restore's flow of control.

#include <sys/types.h>

#include <chrono>
#include <string>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/restoreenv/restore_config.h"

namespace agent::dbserver {

// Pauses and waits of the guard; tests shorten them.
struct GuardTimings {
  std::chrono::milliseconds poll{5000};
  std::chrono::milliseconds term_wait{120000};
  std::chrono::milliseconds kill_wait{10000};
  std::chrono::milliseconds state_poll{500};
};

// Returns once nothing holds the socket (`socket` as the server sees it), or once a stray private
// server has been stopped and its files removed; "timed out waiting for the backup database
// server to become free: %w" otherwise.
base::Error EnsureBackupDBServerFree(const base::ContextPtr& ctx, base::FileSystem& fs,
                                     const restoreenv::RestoreConfigBase& config,
                                     const std::string& socket,
                                     const GuardTimings& timings = GuardTimings());

struct PluginAnswer {
  bool in_progress = false;
  bool answered = false;
};
// Asks the panel extension's service (none configured: not answered).
PluginAnswer PluginDBOpInProgress(const std::string& service_socket);

struct SocketProbe {
  pid_t pid = 0;
  bool live = false;
};
// Who accepts connections on the socket at `path`; not live for no file, a file that is no
// socket, or a socket nobody accepts on. A live socket whose peer cannot be named is an error.
base::Result<SocketProbe> ProbeBackupSocket(base::FileSystem& fs, const std::string& path);

// The process id behind a connected unix socket (SO_PEERCRED).
base::Result<pid_t> PeerPID(int fd);

// Whether process `pid` runs with `root` as its root directory and "--skip-networking" among its
// arguments.
bool IsBackupMysqld(base::FileSystem& fs, pid_t pid, const std::string& root);

// The state letter of /proc/<pid>/status.
base::Result<char> ProcessState(base::FileSystem& fs, pid_t pid);

// Verifies process `pid` and stops it (SIGTERM, then SIGKILL) and removes the socket files: true
// when it did. A process that fails the verification gives false and is not signalled.
base::Result<bool> ReapStrayMysqld(const base::ContextPtr& ctx, base::FileSystem& fs,
                                   const std::string& root, const std::string& socket_path,
                                   pid_t pid, const GuardTimings& timings = GuardTimings());

}  // namespace agent::dbserver
