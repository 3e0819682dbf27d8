// The private server of a restore (run as root):
//  1. time-to-ready of StartDatabase on a backup-root fixture, next to starting the same
//     mariadbd by hand (chrooted, as the mysql user, same arguments) and pinging it on its socket
//     every 10 ms until it answers, for data left by a clean stop and by a crash; target: at most
//     1.1x the hand start plus one 500 ms poll;
//  2. building (and taking down) the isolated data directory for 2,000 schemas while 20 other
//     mount namespaces exist, next to the same number of bare `mount --bind` calls.
// Usage: private_server_bench [runs [schemas [namespaces]]]   (defaults 3 2000 20; runs 0 skips 1)
//
// The measuring runs as the first process of its own pid and mount namespaces, with a directory
// of its own bound over /tmp and its own /proc (so the namespace walk sees the bench's namespaces
// only, whatever else runs on the machine). On SIGINT or SIGTERM the supervising process kills it:
// the kernel then ends every server and helper inside, their mounts go with the namespace, and
// the supervisor removes the directory. A supervisor killed with SIGKILL takes the measuring
// process with it, but leaves its directory (/tmp/private-server-bench.*) behind.
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agents/base/log.h"
#include "agents/base/wait_group.h"
#include "agents/core/db.h"
#include "agents/core/freeze_process.h"
#include "agents/core/sql.h"
#include "agents/dbserver/isolated_data_dir.h"
#include "agents/dbserver/server_start.h"
#include "agents/dbserver/testing/backup_data.h"
#include "agents/exec/backend.h"
#include "agents/exec/run.h"
#include "agents/ovra/event_logger.h"
#include "agents/restoreenv/working_area.h"

namespace {

namespace stdfs = std::filesystem;
using namespace agent;
using Clock = std::chrono::steady_clock;
using dbserver::testing::BackupRoot;
using dbserver::testing::ServerEnd;

const ovra::VersionInfo kVersion{"1.0.0", "1", "2026-01-01T00:00:00Z", "c", "main"};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Check(const base::Error& err, const char* what) {
  if (err) {
    fmt::print(stderr, "{}: {}\n", what, err.Message());
    std::exit(1);
  }
}

restoreenv::RestoreConfigBase Config(const BackupRoot& root, base::WaitGroup& wg) {
  for (const char* d : {"/tmp/Velmora/Shared/r1", "/tmp/Velmora/r1"}) {
    stdfs::create_directories(root.Join(d));
  }
  for (const char* d :
       {"/tmp/Velmora", "/tmp/Velmora/Shared", "/tmp/Velmora/Shared/r1", "/tmp/Velmora/r1"}) {
    ::chmod(root.Join(d).c_str(), 0751);
  }
  restoreenv::RestoreConfigBase c;
  c.MountPoint = root.path();
  c.RestoreDir = "/tmp/Velmora/Shared/r1";
  c.DumpMysqlDir = c.RestoreDir + "/dumps";
  c.MysqlTmpDir = "/tmp/Velmora/r1/temp";
  c.MysqldPidFile = c.MysqlTmpDir + "/mysqld.pid";
  c.MysqldLogFile = c.MysqlTmpDir + "/mysqld.log";
  c.SocketReadyTimeout = 1;
  c.BarrierTimeout = 300;
  c.Wg = &wg;
  c.StartingMode = restoreenv::kAllDatabases;
  return c;
}

// A data directory filled once per kind and copied into each run's fixture.
std::string Template(ServerEnd end) {
  BackupRoot root;
  Check(dbserver::testing::FillBackupDataDir(root, end), "fill");
  const std::string dir = fmt::format("/tmp/private-server-bench-{}", static_cast<int>(end));
  stdfs::remove_all(dir);
  auto copied = exec::RunCommand("cp", {"-a", root.Join(dbserver::testing::kFixtureDataDir), dir});
  Check(copied ? base::Error() : copied.error(), "copy template");
  return dir;
}

void Restore(const BackupRoot& root, const std::string& tmpl) {
  const std::string data = root.Join(dbserver::testing::kFixtureDataDir);
  stdfs::remove_all(data);
  auto copied = exec::RunCommand("cp", {"-a", tmpl, data});
  Check(copied ? base::Error() : copied.error(), "restore data");
}

double ByHand(const std::string& tmpl) {
  BackupRoot root;
  Restore(root, tmpl);
  base::WaitGroup wg;
  const auto c = Config(root, wg);
  stdfs::create_directories(root.Join(c.MysqlTmpDir));
  ::chown(root.Join(c.MysqlTmpDir).c_str(), BackupRoot::MysqlUid(), BackupRoot::MysqlGid());
  auto cmd = exec::Command("/usr/sbin/mariadbd",
                           dbserver::MysqldArgs(c, dbserver::testing::kFixtureSocket,
                                                dbserver::testing::kFixtureDataDir, 0));
  cmd->sys_proc_attr.chroot = root.path();
  cmd->sys_proc_attr.credential =
      exec::Credential{BackupRoot::MysqlUid(), BackupRoot::MysqlGid(), {}};
  const auto begin = Clock::now();
  Check(cmd->Start(), "start by hand");
  // Ready once it answers on its socket (polled every 10 ms), as StartDatabase's last step asks
  // it a question. A SIGTERM before that may never end a MariaDB server still starting.
  const std::string socket = root.Join(dbserver::testing::kFixtureSocket);
  core::SqlParams params;
  params.user = "root";
  params.socket = socket;
  auto pool = core::SqlPool::Open(params);
  Check(pool ? base::Error() : pool.error(), "pool");
  base::OsFileSystem fs;
  while (!stdfs::exists(socket) || (*pool)->Ping(nullptr)) {
    auto zombie = core::IsProcessZombie(fs, cmd->Pid());
    if (!zombie || *zombie || Clock::now() - begin > std::chrono::seconds(120)) {
      (void)cmd->Signal(SIGKILL);
      (void)cmd->Wait();
      Check(base::NewError("the server started by hand did not come up; its log: " +
                           root.Join(c.MysqldLogFile)),
            "start by hand");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double took = Seconds(Clock::now() - begin);
  (void)(*pool)->Close();
  (void)cmd->Signal(SIGTERM);
  (void)cmd->Wait();
  return took;
}

double Private(const std::string& tmpl) {
  BackupRoot root;
  Restore(root, tmpl);
  base::OsFileSystem fs;
  base::WaitGroup wg;
  auto c = Config(root, wg);
  auto db = core::NewDB(fs, root.path(), nullptr);
  Check(db ? base::Error() : db.error(), "handle");
  auto events =
      ovra::NewEventLogger(fs, "bench", &kVersion, "CPANEL", "110.0", root.Join("/tmp/events.log"));
  Check(events ? base::Error() : events.error(), "events");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const auto begin = Clock::now();
  auto started = dbserver::StartDatabase(ctx, **events, **db, c);
  const double took = Seconds(Clock::now() - begin);
  Check(started.err, "StartDatabase");
  (*db)->Close();
  cancel();
  wg.Wait();
  ovra::CloseEvents(**events);
  return took;
}

void TimeToReady(int runs) {
  for (ServerEnd end : {ServerEnd::kClean, ServerEnd::kCrash}) {
    const char* kind = end == ServerEnd::kClean ? "clean" : "crashed";
    const std::string tmpl = Template(end);
    std::vector<double> hand, priv;
    for (int i = 0; i < runs; ++i) {
      hand.push_back(ByHand(tmpl));
      priv.push_back(Private(tmpl));
      fmt::print(stderr, "  {} run {}: by hand {:.3f} s, StartDatabase {:.3f} s\n", kind, i + 1,
                 hand.back(), priv.back());
    }
    const double h = Median(hand), p = Median(priv);
    fmt::print(
        "time-to-ready {:7} (median of {}): by hand {:.3f} s, StartDatabase {:.3f} s, "
        "ratio {:.2f}, target {:.3f} s: {}\n",
        kind, runs, h, p, p / h, 1.1 * h + 0.5, p <= 1.1 * h + 0.5 ? "met" : "MISSED");
    stdfs::remove_all(tmpl);
  }
}

void IsolatedDirectory(int kSchemas, int kNamespaces) {
  BackupRoot root;
  const std::string data = root.Join(dbserver::testing::kFixtureDataDir);
  std::vector<std::string> names;
  stdfs::create_directories(data + "/mysql");
  for (int i = 0; i < kSchemas; ++i) {
    names.push_back(fmt::format("db{}", i));
    stdfs::create_directories(data + "/" + names.back());
  }
  std::vector<pid_t> holders;
  for (int i = 0; i < kNamespaces; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::unshare(CLONE_NEWNS);
      ::pause();
      ::_exit(0);
    }
    holders.push_back(pid);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fmt::print(stderr, "  isolated datadir: {} schemas, {} other mount namespaces...\n", kSchemas,
             kNamespaces);
  base::OsFileSystem fs;
  auto begin = Clock::now();
  auto cleanup = dbserver::BuildIsolatedDataDir(
      fs, root.path(), dbserver::testing::kFixtureDataDir, "/tmp/isolated", names, names,
      {BackupRoot::MysqlUid(), BackupRoot::MysqlGid()}, restoreenv::BindMountDir,
      restoreenv::UmountBindDir);
  const double build = Seconds(Clock::now() - begin);
  Check(cleanup ? base::Error() : cleanup.error(), "build");
  begin = Clock::now();
  Check((*cleanup)(), "teardown");
  const double teardown = Seconds(Clock::now() - begin);

  const std::string bare = root.Join("/tmp/bare");
  for (const std::string& n : names) stdfs::create_directories(bare + "/" + n);
  begin = Clock::now();
  for (const std::string& n : names) {
    auto done = exec::RunCommand("mount", {"--bind", data + "/" + n, bare + "/" + n});
    Check(done ? base::Error() : done.error(), "mount --bind");
  }
  const double binds = Seconds(Clock::now() - begin);
  for (const std::string& n : names) (void)exec::RunCommand("umount", {bare + "/" + n});
  for (pid_t pid : holders) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  fmt::print(
      "isolated datadir, {} schemas, {} other mount namespaces: build {:.2f} s, "
      "teardown {:.2f} s; {} bare mount --bind calls {:.2f} s (ratio {:.2f})\n",
      kSchemas, kNamespaces, build, teardown, kSchemas, binds, build / binds);
}

// The measuring process: pid 1 of the new pid namespace, in its own mount namespace.
int Measure(const std::string& work_dir, int runs, int schemas, int namespaces) {
  ::setsid();  // a terminal's SIGINT goes to the supervisor only
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
      ::mount(work_dir.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) {
    fmt::print(stderr, "setting up the namespaces: {}\n", std::strerror(errno));
    return 1;
  }
  base::SetLogLevel(base::LogLevel::kError);
  if (runs > 0) TimeToReady(runs);
  if (schemas > 0) IsolatedDirectory(schemas, namespaces);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const int schemas = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int namespaces = argc > 3 ? std::atoi(argv[3]) : 20;
  ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
  ::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (::geteuid() != 0) {
    fmt::print(stderr, "run as root\n");
    return 1;
  }
  char tmpl[] = "/tmp/private-server-bench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr || ::chmod(tmpl, 01777) != 0) {
    fmt::print(stderr, "{}: {}\n", tmpl, std::strerror(errno));
    return 1;
  }
  const std::string work_dir = tmpl;
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&stops, sig);
  ::sigprocmask(SIG_BLOCK, &stops, nullptr);
  // Like fork, but the child is pid 1 of a new pid namespace: when it ends, the kernel kills
  // everything left inside.
  const pid_t worker = static_cast<pid_t>(
      ::syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, nullptr, nullptr, nullptr, 0));
  if (worker < 0) {
    fmt::print(stderr, "clone: {}\n", std::strerror(errno));
    stdfs::remove(work_dir);
    return 1;
  }
  if (worker == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    std::fflush(stdout);
    ::_exit(Measure(work_dir, runs, schemas, namespaces));
  }
  int status = 0;
  int code = 1;
  for (;;) {
    siginfo_t info{};
    if (::sigwaitinfo(&stops, &info) < 0) continue;
    if (info.si_signo == SIGCHLD) {
      if (::waitpid(worker, &status, WNOHANG) != worker) continue;
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
      break;
    }
    fmt::print(stderr, "{}: stopping the measuring process and removing {}\n",
               ::strsignal(info.si_signo), work_dir);
    ::kill(worker, SIGKILL);
    // Returns once every process of the namespace has been reaped.
    ::waitpid(worker, &status, 0);
    code = 128 + info.si_signo;
    break;
  }
  std::error_code ec;
  stdfs::remove_all(work_dir, ec);
  if (ec) fmt::print(stderr, "removing {}: {}\n", work_dir, ec.message());
  return code;
}
