#include "agents/dbserver/server_start.h"

#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <any>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "agents/base/duration.h"
#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/unique_fd.h"
#include "agents/core/db/db.h"
#include "agents/core/db/mysql_config.h"
#include "agents/core/files/file_helpers.h"
#include "agents/core/freeze/file_waker.h"
#include "agents/core/freeze/freeze_process.h"
#include "agents/dbserver/file_limits.h"
#include "agents/dbserver/isolated_data_dir.h"
#include "agents/dbserver/server_files.h"
#include "agents/exec/backend.h"

namespace agent::dbserver {

using base::Error;
using base::Result;

namespace {

constexpr char kStartedKey[] = "dbserver.private_server_started";
constexpr mode_t kDumpDirMode = 0750;
const Error kProcessKilled = base::NewError("process killed");
const Error kTimeoutExceeded = base::NewError("timeout exceeded");

// One report per server attempt: an error, or success.
class ReportChannel {
 public:
  void Put(Error err) {
    std::lock_guard lock(mu_);
    reports_.push_back(std::move(err));
    cv_.notify_all();
  }
  Error Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !reports_.empty(); });
    Error err = std::move(reports_.front());
    reports_.pop_front();
    return err;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Error> reports_;
};

// Whether a connection to the unix socket at `path` is taken: the server makes the file when it
// binds and listens only after that, and a client that comes in between is refused. A path too
// long for a socket address cannot be probed and counts as listening, as the file alone did.
bool SocketListens(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof address.sun_path) return true;
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) return true;
  return ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

Result<std::pair<uid_t, gid_t>> LookupHostUser(const std::string& name) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return base::SystemError("getpwnam", name, rc);
  if (found == nullptr) return base::NewError(fmt::format("user: unknown user {}", name));
  return std::make_pair(pw.pw_uid, pw.pw_gid);
}

// How a stop ended: the wait's error (nullopt when the server outlived SIGKILL too) and whether
// it took SIGKILL.
struct StopOutcome {
  std::optional<Error> exit;
  bool killed = false;
};

struct StopWaits {
  std::chrono::milliseconds term;  // after SIGTERM, before SIGKILL
  std::chrono::milliseconds kill;  // after SIGKILL, before giving up
  // With a socket file to watch: a server that still has it this long after SIGTERM has not
  // begun to shut down (the file is the first thing it removes) and gets SIGKILL then.
  std::chrono::milliseconds missed_term{0};
  std::string socket_file;
};

// Waits for the server to exit after SIGTERM (sent here when `send_term`; the context's cancel
// sends it otherwise), with SIGKILL once the waits have passed: MariaDB ignores a SIGTERM that
// comes while it still starts and then never ends. Every signal goes through the pid file
// descriptor taken at the start. The waiter owns the command's one wait and may outlive this call.
StopOutcome StopMysqld(base::FileSystem& fs, const std::shared_ptr<exec::Cmd>& cmd,
                       const core::ProcessHandle& process, const StopWaits& waits, bool send_term,
                       std::string_view what) {
  using namespace std::chrono_literals;
  const pid_t pid = process.pid();
  auto outcome = std::make_shared<std::promise<Error>>();
  std::future<Error> done = outcome->get_future();
  std::thread([cmd, outcome] { outcome->set_value(cmd->Wait()); }).detach();
  if (send_term) {
    if (Error err = process.Signal(SIGTERM); err && !core::IsProcessGone(err)) {
      base::LogWarn("SIGTERM to the {} {}: {}", what, pid, err.Message());
    }
  }
  const auto begin = base::Clock::now();
  const auto term_deadline = begin + waits.term;
  const auto watch_from = begin + waits.missed_term;
  const bool watch_socket = !waits.socket_file.empty();
  for (;;) {
    const auto now = base::Clock::now();
    if (now >= term_deadline) {
      base::LogWarn("{} {} did not exit after {}; sending SIGKILL", what, pid,
                    base::FormatDuration(waits.term));
      break;
    }
    if (watch_socket && now >= watch_from && fs.Stat(waits.socket_file)) {
      base::LogWarn(
          "{} {} still has its socket {} {} after SIGTERM, so it ignored it; sending "
          "SIGKILL",
          what, pid, waits.socket_file, base::FormatDuration(waits.missed_term));
      break;
    }
    // Wake for the next check: the socket's first look, then once a second.
    auto wake = term_deadline;
    if (watch_socket) wake = std::min(wake, now < watch_from ? watch_from : now + 1s);
    if (done.wait_until(wake) == std::future_status::ready) return {done.get(), false};
  }
  if (Error err = process.Signal(SIGKILL); err && !core::IsProcessGone(err)) {
    base::LogError("SIGKILL to the {} {}: {}", what, pid, err.Message());
  }
  if (done.wait_for(waits.kill) == std::future_status::ready) return {done.get(), true};
  base::LogError("{} {} still present after SIGKILL; the backup mount may stay busy", what, pid);
  return {std::nullopt, true};
}

// After the start timed out: SIGTERM, then SIGKILL.
void StopTimedOutMysqld(base::FileSystem& fs, const std::shared_ptr<exec::Cmd>& cmd,
                        const core::ProcessHandle& process, const ServerTimings& timings) {
  const StopOutcome stop =
      StopMysqld(fs, cmd, process, {timings.term_wait, timings.kill_wait, {}, ""},
                 /*send_term=*/true, "timed out mysqld");
  if (stop.exit) {
    base::LogDebug("timed out mysqld {} exited on {} with: {}", process.pid(),
                   stop.killed ? "SIGKILL" : "SIGTERM",
                   *stop.exit ? stop.exit->Message() : "<nil>");
  }
}

struct TaskInput {
  base::ContextPtr ctx;
  std::shared_ptr<ReportChannel> report;
  std::shared_ptr<std::promise<void>> ended;
  core::DbConfig* db;
  const restoreenv::RestoreConfigBase* config;
  PrivateServer server;
  // The server's process id, set before the task reports success.
  std::shared_ptr<pid_t> pid;
  ServerTimings timings;
  // The file limit the server should get; the look-up may still run when the task starts.
  std::shared_future<Result<std::int64_t>> wanted_file_limit;
};

void RunServerTask(const TaskInput& in) {
  core::DbConfig& db = *in.db;
  const restoreenv::RestoreConfigBase& config = *in.config;
  base::FileSystem& fs = db.Fs();
  // Copied now: the record may be gone by the stop and the clean-up, after the restore's walk.
  const std::string mount_point = config.MountPoint;
  const std::string restore_dir = config.RestoreDir;
  const std::string socket = db.Config().GetSocket();
  const std::string data_dir =
      in.server.isolated_data_dir.empty() ? db.Config().GetDataDir() : in.server.isolated_data_dir;

  auto app = core::GetMysqldApp(fs);
  if (!app) return in.report->Put(app.error());
  const std::string user = db.Config().GetSystemUser();
  auto ids = LookupHostUser(user);
  if (!ids) return in.report->Put(ids.error());
  base::LogDebug("{} uid:{} gid:{}", user, ids->first, ids->second);

  RaisedFileLimit limit{0, [] {}};
  if (auto raised = IncreaseFileLimit(fs, in.wanted_file_limit.get())) {
    limit = std::move(*raised);
  } else {
    base::LogWarn("could not raise RLIMIT_NOFILE for mysqld, proceeding with current limit: {}",
                  raised.error().Message());
  }
  base::ScopeExit revert_limit([&limit] { limit.revert(); });

  auto [deadline_ctx, cancel] =
      base::WithTimeout(in.ctx, std::chrono::seconds(config.BarrierTimeout));
  // By name: clang 14 cannot capture a structured binding.
  base::ScopeExit release_deadline([&release = cancel] { release(); });
  const std::string socket_file = base::JoinPath({mount_point, socket});
  // Made before the start, so that no socket made after it goes unseen, and dropped once the
  // start is reported: closing its inotify instance waits out the kernel's grace period, some
  // milliseconds on a busy machine, which the restore need not wait for.
  std::optional<core::FileWaker> waker(std::in_place, deadline_ctx, socket_file,
                                       core::FileArrival::kCreated);

  std::shared_ptr<exec::Cmd> cmd = exec::CommandContext(
      in.ctx, *app, MysqldArgs(config, in.server, socket, data_dir, limit.limit));
  cmd->sys_proc_attr.chroot = mount_point;
  cmd->sys_proc_attr.credential = exec::Credential{ids->first, ids->second, {}};
  cmd->cancel_signal = SIGTERM;
  // A session of its own: a terminal's Ctrl-C goes to the agent's process group, and the server
  // stops when the restore does, by the cancel signal, not in the middle of a query.
  cmd->sys_proc_attr.setsid = true;
  // A killed agent takes its server along: the server would otherwise keep the backup busy and
  // the restore's private mounts alive.
  cmd->sys_proc_attr.parent_death_signal = SIGKILL;
  const std::string log_file = base::JoinPath({mount_point, config.MysqldLogFile});
  base::LogInfo("Mysqld start command: {}", cmd->String());
  exec::LimitedBuffer stderr_buffer;
  auto pid = StartAndWaitForProcessFile(fs, *waker, socket_file, log_file, deadline_ctx, cmd,
                                        stderr_buffer, in.timings);
  if (!pid) {
    base::LogDebug("startAndWait failed");
    return in.report->Put(pid.error());
  }
  // Not waited for yet, so the pid is still the server's.
  auto process = core::ProcessHandle::Open(*pid);
  *in.pid = *pid;
  base::LogDebug("startAndWait success");
  in.report->Put(Error());
  waker.reset();

  in.ctx->Wait();
  const std::optional<Error> exit = process
                                        ? StopMysqld(fs, cmd, *process,
                                                     {in.timings.stop_wait, in.timings.kill_wait,
                                                      in.timings.missed_term_wait, socket_file},
                                                     /*send_term=*/false, "mysqld")
                                              .exit
                                        : cmd->Wait();
  if (exit && *exit) {
    base::LogWarn("mysqld wait received error: {}", exit->Message());
    const auto& state = cmd->State();
    if (!state || state->Signal() != SIGTERM) {
      LogMysqldDiagnostics(fs, log_file, *app, &stderr_buffer);
    }
  }
  if (auto& cleanup = db.IsolatedCleanup()) {
    if (Error err = cleanup()) base::LogError("dbstartmode: {}", err.Message());
    cleanup = nullptr;
  }
  if (Error err = MySQLCleanUp(fs, mount_point, restore_dir)) {
    base::LogWarn("mySQLCleanUp error: {}", err.Message());
  }
}

// Starts one server task for `server`, counted in Wg, and returns its first report; on success
// the server's pid is in `server`. `ended` is set once the task has ended (its file limit put
// back).
Error StartServerTask(const base::ContextPtr& ctx, const std::shared_ptr<ReportChannel>& report,
                      core::DbConfig& db, const restoreenv::RestoreConfigBase& config,
                      PrivateServer& server, const ServerTimings& timings,
                      const std::shared_future<Result<std::int64_t>>& wanted_file_limit,
                      std::future<void>& ended) {
  TaskInput in{ctx,
               report,
               std::make_shared<std::promise<void>>(),
               &db,
               &config,
               server,
               std::make_shared<pid_t>(0),
               timings,
               wanted_file_limit};
  ended = in.ended->get_future();
  base::WaitGroup& wg = *config.Wg;
  wg.Add(1);
  std::thread([in, &wg] {
    RunServerTask(in);
    in.ended->set_value();
    wg.Done();
  }).detach();
  Error err = report->Take();
  // Set before a success was reported, so seen here.
  if (!err) server.pid = *in.pid;
  return err;
}

// `wanted_file_limit` is the look-up already running.
Error StartSteps(const base::ContextPtr& ctx, core::DbConfig& db,
                 const restoreenv::RestoreConfigBase& config, const RequiredDatabases& needed,
                 const ServerTimings& timings, std::future<Result<std::int64_t>>& wanted_file_limit,
                 PrivateServer& server, bool& started) {
  auto report = std::make_shared<ReportChannel>();
  auto isolated = PrepareIsolatedDataDir(db, config, needed);
  if (!isolated) return isolated.error();
  server.isolated_data_dir = *isolated;
  auto steps = [&]() -> Error {
    base::FileSystem& fs = db.Fs();
    auto dump_dir = core::CreateIfMissing(
        fs, base::JoinPath({config.MountPoint, config.DumpMysqlDir}), kDumpDirMode);
    if (!dump_dir) return dump_dir.error();
    const std::string socket = db.Config().GetSocket();
    if (Error err = EnsureBackupDBServerFree(ctx, fs, config, socket, timings.guard)) return err;
    if (Error err =
            PrepareMySQL(fs, config.MountPoint, config.MysqlTmpDir, base::DirName(socket))) {
      return err;
    }
    if (Error err = RmOldMysqlFiles(config.MountPoint, socket)) return err;
    // The task waits for the look-up only right before the server's start.
    const std::shared_future<Result<std::int64_t>> wanted = wanted_file_limit.share();
    std::future<void> ended;
    Error first = StartServerTask(ctx, report, db, config, server, timings, wanted, ended);
    if (first) {
      // The retry starts once the first task has put the file limit back.
      ended.wait();
      if (!base::Is(CheckLogErrors(fs, base::JoinPath({config.MountPoint, config.MysqldLogFile})),
                    kNativeAioError)) {
        return first;
      }
      server.native_aio_off = true;
      if (Error second = StartServerTask(ctx, report, db, config, server, timings, wanted, ended)) {
        ended.wait();
        return second;
      }
    }
    started = true;
    return Error();
  };
  Error err = steps();
  if (!started && db.IsolatedCleanup()) {
    Error cleanup_err = db.IsolatedCleanup()();
    db.IsolatedCleanup() = nullptr;
    if (cleanup_err) return base::Join({err, cleanup_err});
  }
  return err;
}

}  // namespace

bool HasStartedServer(const base::ContextPtr& ctx) { return ctx->Value(kStartedKey) != nullptr; }

const PrivateServer* StartedServer(const base::ContextPtr& ctx) {
  const std::any* value = ctx->Value(kStartedKey);
  return value == nullptr ? nullptr : std::any_cast<PrivateServer>(value);
}

std::vector<std::string> MysqldArgs(const restoreenv::RestoreConfigBase& config,
                                    const PrivateServer& server, const std::string& socket,
                                    const std::string& data_dir, std::uint64_t file_limit) {
  const int level =
      EffectiveInnodbForceRecoveryLevel(config.InnodbForceRecoveryLevel, server.isolated_data_dir);
  std::vector<std::string> args = {
      "--skip-networking",
      "--socket=" + socket,
      "--tmpdir=" + config.MysqlTmpDir,
      "--pid-file=" + config.MysqldPidFile,
      "--innodb-purge-threads=1",
      "--datadir=" + data_dir,
      fmt::format("--innodb-force-recovery={}", level),
      "--log-error=" + config.MysqldLogFile,
  };
  for (std::string& a : FileLimitArgs(file_limit)) args.push_back(std::move(a));
  if (server.native_aio_off) args.push_back("--innodb_use_native_aio=OFF");
  return args;
}

Result<pid_t> StartAndWaitForProcessFile(base::FileSystem& fs, core::FileWaker& waker,
                                         const std::string& ready_file, const std::string& log_path,
                                         const base::ContextPtr& deadline_ctx,
                                         const std::shared_ptr<exec::Cmd>& cmd,
                                         exec::LimitedBuffer& stderr_buffer,
                                         const ServerTimings& timings) {
  cmd->stderr_to = &stderr_buffer;
  if (Error err = cmd->Start()) {
    LogMysqldDiagnostics(fs, "", cmd->path, &stderr_buffer);
    return err;
  }
  const pid_t pid = cmd->Pid();
  // Not yet waited for, so the pid is still this process: every later signal goes through it.
  auto process = core::ProcessHandle::Open(pid);
  if (!process) {
    (void)cmd->Wait();
    return process.error();
  }
  base::LogDebug("command pid: {}", pid);
  waker.WatchChild(pid);
  const auto deadline = deadline_ctx->Deadline();
  // The socket, the server's end or the context's end wake the wait; the looks between them
  // back off from 1 ms to `ready_poll` in case the socket's directory cannot be watched.
  std::chrono::milliseconds next_look{1};
  while (!deadline || base::Clock::now() < *deadline) {
    // The restore's end reached the server as SIGTERM, which a starting MariaDB may ignore: it
    // is not waited for as if it were starting.
    if (deadline_ctx->Done() && !base::Is(deadline_ctx->Err(), base::kDeadlineExceeded)) {
      base::LogInfo("the restore ended while mysqld {} was starting; stopping it", pid);
      (void)StopMysqld(
          fs, cmd, *process,
          {timings.missed_term_wait, timings.kill_wait, std::chrono::milliseconds(0), ""},
          /*send_term=*/true, "starting mysqld");
      return deadline_ctx->Err();
    }
    if (auto info = fs.Stat(ready_file)) {
      if (!S_ISSOCK(info->mode) || SocketListens(ready_file)) {
        base::LogDebug("Process file {} found.", ready_file);
        return pid;
      }
      // Bound but not yet listening: listen follows at once, and no event marks it.
      base::LogDebug("Not listening yet: {}", ready_file);
      next_look = std::chrono::milliseconds(1);
    } else {
      base::LogDebug("Not found: {}", ready_file);
    }
    auto zombie = core::IsProcessZombie(fs, pid);
    if (!zombie) {
      LogMysqldDiagnostics(fs, log_path, cmd->path, &stderr_buffer);
      return zombie.error();
    }
    if (*zombie) {
      base::LogWarn("Process {} is a zombie", pid);
      const Error wait_err = cmd->Wait();
      LogMysqldDiagnostics(fs, log_path, cmd->path, &stderr_buffer);
      if (wait_err) return wait_err;
      return kProcessKilled;
    }
    auto wait = next_look;
    if (deadline) {
      wait = std::min(wait,
                      std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now()));
    }
    waker.Wait(wait);
    next_look = std::min(next_look * 2, timings.ready_poll);
  }
  StopTimedOutMysqld(fs, cmd, *process, timings);
  LogMysqldDiagnostics(fs, log_path, cmd->path, &stderr_buffer);
  return kTimeoutExceeded;
}

StartResult StartDatabase(const base::ContextPtr& ctx, ovra::EventLogger& events,
                          core::DbConfig& db, const restoreenv::RestoreConfigBase& config,
                          const RequiredDatabases& needed, const ServerTimings& timings) {
  if (const PrivateServer* running = StartedServer(ctx)) return {ctx, Error(), *running};
  // The look-up runs processes (systemctl, su) for tens of milliseconds, the server's start waits
  // for it, and nothing before that start needs it: it overlaps the start event's write (synced
  // to the disk) and the steps.
  std::future<Result<std::int64_t>> wanted_file_limit =
      std::async(std::launch::async,
                 [mount_point = config.MountPoint] { return WantedFileLimit(mount_point); });
  bool started = false;
  PrivateServer server;
  Error err = events.Wrap("restore", "start_database_server", kStartDatabaseEventCode, [&] {
    return StartSteps(ctx, db, config, needed, timings, wanted_file_limit, server, started);
  });
  const auto marked = [&] { return base::WithValue(ctx, kStartedKey, server); };
  if (!started) return {ctx, err, server};
  if (err) return {marked(), err, server};
  auto pool = config.BackupDb != nullptr ? config.BackupDb->Handler() : db.Handler();
  if (!pool) return {marked(), pool.error(), server};
  auto per_table = InnoDBFilePerTableCheck(**pool);
  if (!per_table) {
    return {marked(), base::Wrap(per_table.error(), "innoDBFilePerTableCheck failed"), server};
  }
  server.innodb_file_per_table = *per_table;
  return {marked(), Error(), server};
}

}  // namespace agent::dbserver
