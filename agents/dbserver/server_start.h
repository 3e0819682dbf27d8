#pragma once
// The private database server of a restore: the backup's own MySQL/MariaDB server program run
// chrooted on the mount point, as the database system user, without networking, on the socket
// its configuration names, with its run files in the restore's private directory. StartDatabase
// prepares everything, starts the server task, waits for its first report, retries once with
// native AIO off when the log shows that failed, and marks the returned context as started. The
// server task stays with the server until the restore's context ends (the server then gets
// SIGTERM, and SIGKILL when it has not ended within `stop_wait`, or still has its socket file after
// `missed_term_wait`), tears the isolated data directory down and removes the restore's shared
// directory inside the mount; it is counted in `Wg`, which the caller waits on after ending the
// context. A context that ends while the server still starts stops it at once. What the start
// learns of its server (PrivateServer) comes back with it, and the marked context carries it.

#include <chrono>
#include <memory>
#include <string>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/dbserver/backup_guard.h"
#include "agents/dbserver/isolated_data_dir.h"
#include "agents/exec/cmd.h"
#include "agents/exec/limited_buffer.h"
#include "agents/ovra/event_logger.h"
#include "agents/restoreenv/restore_config.h"

namespace agent::core {
class DbConfig;
class FileWaker;
}  // namespace agent::core

namespace agent::dbserver {

inline constexpr std::int64_t kStartDatabaseEventCode = 5001000000;

// Waits of the start; tests shorten them.
struct ServerTimings {
  GuardTimings guard;
  // The longest time between two looks for the socket while the server starts; its creation,
  // the server's end and the context's end are seen at once.
  std::chrono::milliseconds ready_poll{100};
  std::chrono::milliseconds term_wait{120000};
  std::chrono::milliseconds kill_wait{10000};
  // How long a running server may take to shut down once the restore's context has ended
  // (SIGTERM) before it gets SIGKILL.
  std::chrono::milliseconds stop_wait{600000};
  // A server that got SIGTERM while starting, or that still has its socket file this long after
  // the stop's SIGTERM, ignored the signal (MariaDB does while it starts; a stopping server
  // removes its socket file first) and gets SIGKILL.
  std::chrono::milliseconds missed_term_wait{10000};
};

// What one start made of the private server; fixed once it runs.
struct PrivateServer {
  pid_t pid = 0;                       // 0 until it runs
  bool native_aio_off = false;         // retried without native AIO
  bool innodb_file_per_table = false;  // its InnoDB tables one file per table
  std::string isolated_data_dir;       // as the server sees it; "" for the backup's own
};

// Whether `ctx` carries the mark of a started private server.
bool HasStartedServer(const base::ContextPtr& ctx);
// The server `ctx` is marked with; null when it carries no mark.
const PrivateServer* StartedServer(const base::ContextPtr& ctx);

struct [[nodiscard]] StartResult {
  base::ContextPtr ctx;  // marked once the server runs, even when `err` comes after that
  base::Error err;
  PrivateServer server;  // what this start made, or the one `ctx` was marked with already
};

// Starts the private server once per restore; `db` is the backup's handle, which must outlive
// the server task, and `needed` what the starting mode "use_required_dbs" shows it. A context
// that carries the mark already is returned at once.
StartResult StartDatabase(const base::ContextPtr& ctx, ovra::EventLogger& events,
                          core::DbConfig& db, const restoreenv::RestoreConfigBase& config,
                          const RequiredDatabases& needed,
                          const ServerTimings& timings = ServerTimings());

// The server's arguments for the configuration and what the start made so far (`data_dir` and
// `socket` as the server sees them) and the file limit it gets.
std::vector<std::string> MysqldArgs(const restoreenv::RestoreConfigBase& config,
                                    const PrivateServer& server, const std::string& socket,
                                    const std::string& data_dir, std::uint64_t file_limit);

// Starts `cmd` and waits until `ready_file`, which `waker` watches (made before the call, so that
// nothing made after it goes unseen), exists: the process id. The caller drops `waker` once the
// start is reported, since closing its inotify instance can take milliseconds. Fails with "process
// killed" (or the wait's error) for a server that died, "timeout exceeded" once `deadline_ctx` has
// passed its deadline (the server is then stopped; its diagnostics are logged), or the context's
// error once it has ended otherwise (the server is then stopped, with SIGKILL after
// `missed_term_wait`).
base::Result<pid_t> StartAndWaitForProcessFile(base::FileSystem& fs, core::FileWaker& waker,
                                               const std::string& ready_file,
                                               const std::string& log_path,
                                               const base::ContextPtr& deadline_ctx,
                                               const std::shared_ptr<exec::Cmd>& cmd,
                                               exec::LimitedBuffer& stderr_buffer,
                                               const ServerTimings& timings = ServerTimings());

}  // namespace agent::dbserver
