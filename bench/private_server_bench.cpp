// The private server of a restore (run as root):
//  1. time-to-ready of StartDatabase on a backup-root fixture, next to starting the same
//     mariadbd by hand (chrooted, as the mysql user, same arguments, the open-file limit
//     included) and pinging it on its socket every 10 ms until it answers, for data left by a
//     clean stop and by a crash, interleaved, the sides taking turns going first;
//     target: at most 1.1x the hand start in every round;
//  2. building and taking down the isolated data directory for 200 and for 2,000 schemas while
//     20 other mount namespaces exist, each next to the same number of bare `mount --bind` calls,
//     in three rounds that take each size in turn, medians reported with the load average
//     (targets: each at most 1.3x, and 2,000 within 11x of 200).
// Usage: private_server_bench [runs [schemas [namespaces]]]   (defaults 3, 200 and 2000, 20;
// runs 0 skips 1; schemas 0 skips 2, another number measures that one size);
// PRIVATE_SERVER_BENCH_DEBUG=1 logs each step with its time to stderr.
// Runs isolated (isolated_run.h): SIGINT or SIGTERM leave no server, mount or directory behind.
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "agents/base/error.h"
#include "agents/base/log.h"
#include "agents/base/scope_exit.h"
#include "agents/base/wait_group.h"
#include "agents/core/db/db.h"
#include "agents/core/db/sql.h"
#include "agents/core/freeze/freeze_process.h"
#include "agents/dbserver/file_limits.h"
#include "agents/dbserver/isolated_data_dir.h"
#include "agents/dbserver/server_start.h"
#include "agents/dbserver/testing/backup_data.h"
#include "agents/exec/backend.h"
#include "agents/exec/run.h"
#include "agents/ovra/event_logger.h"
#include "agents/restoreenv/working_area.h"
#include "bench/bench_steps.h"
#include "bench/isolated_run.h"

namespace {

namespace stdfs = std::filesystem;
using namespace agent;
using Clock = std::chrono::steady_clock;
using dbserver::testing::BackupRoot;
using dbserver::testing::ServerEnd;

using bench::LoadAverage;
using bench::Median;
using bench::Quartiles;

// Rounds of the isolated data directory; each size's ours and bare binds once per round.
constexpr int kIsolatedRounds = 3;
// StartDatabase's time-to-ready over the hand start's.
constexpr double kReadyTarget = 1.1;

const ovra::VersionInfo kVersion{"1.0.0", "1", "2026-01-01T00:00:00Z", "c", "main"};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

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
  const std::string tmp_dir = root.Join(c.MysqlTmpDir);
  Check(::chown(tmp_dir.c_str(), BackupRoot::MysqlUid(), BackupRoot::MysqlGid()) == 0
            ? base::Error()
            : base::SystemError("chown", tmp_dir, errno),
        "server temporary directory");
  // The same file limit as StartDatabase gives its server, found before the clock starts.
  base::OsFileSystem limit_fs;
  auto raised = dbserver::IncreaseFileLimit(limit_fs, root.path());
  Check(raised ? base::Error() : raised.error(), "file limit");
  base::ScopeExit revert_limit([&raised] { raised->revert(); });
  auto cmd = exec::Command("/usr/sbin/mariadbd",
                           dbserver::MysqldArgs(c, {}, dbserver::testing::kFixtureSocket,
                                                dbserver::testing::kFixtureDataDir, raised->limit));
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
  auto started = dbserver::StartDatabase(ctx, **events, **db, c, {});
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
    const std::string load_before = LoadAverage();
    std::vector<double> hand, priv, ratio;
    for (int i = 0; i < runs; ++i) {
      // Sides take turns going first: the first start of a round meets the page cache and the
      // disk as the previous round's clean-up left them.
      const bool hand_first = i % 2 == 0;
      if (hand_first) hand.push_back(ByHand(tmpl));
      priv.push_back(Private(tmpl));
      if (!hand_first) hand.push_back(ByHand(tmpl));
      ratio.push_back(priv.back() / hand.back());
      fmt::print(stderr,
                 "  {} run {} ({} first): by hand {:.3f} s, StartDatabase {:.3f} s, {:.2f}\n", kind,
                 i + 1, hand_first ? "by hand" : "StartDatabase", hand.back(), priv.back(),
                 ratio.back());
    }
    const double h = Median(hand), p = Median(priv);
    const auto [h1, h3] = Quartiles(hand);
    const auto [p1, p3] = Quartiles(priv);
    const auto [r1, r3] = Quartiles(ratio);
    const auto [lowest, highest] = std::minmax_element(ratio.begin(), ratio.end());
    // Met only when every round met the target; unresolved when the median did and a round not.
    const char* verdict = *highest <= kReadyTarget ? "met"
                          : p <= kReadyTarget * h  ? "unresolved"
                                                   : "MISSED";
    fmt::print(
        "time-to-ready {:7} (median of {}, load {} -> {}): by hand {:.3f} s (quartiles {:.3f} to "
        "{:.3f}), StartDatabase {:.3f} s ({:.3f} to {:.3f}), ratio {:.2f}; each round's ratio: "
        "median {:.2f}, quartiles {:.2f} to {:.2f}, rounds {:.2f} to {:.2f}; target <= {:.2f}: "
        "{}\n",
        kind, runs, load_before, LoadAverage(), h, h1, h3, p, p1, p3, p / h, Median(ratio), r1, r3,
        *lowest, *highest, kReadyTarget, verdict);
    stdfs::remove_all(tmpl);
  }
}

// One size of the isolated data directory: a data directory of `schemas` schema directories, all
// of them required, and the directory that bare binds of them go to.
class IsolatedFixture {
 public:
  explicit IsolatedFixture(int schemas) {
    stdfs::create_directories(Data() + "/mysql");
    for (int i = 0; i < schemas; ++i) {
      names_.push_back(fmt::format("db{}", i));
      stdfs::create_directories(Data() + "/" + names_.back());
      stdfs::create_directories(BareDir() + "/" + names_.back());
    }
  }

  // Seconds to build and to take down the isolated directory.
  std::pair<double, double> Ours() {
    base::OsFileSystem fs;
    auto begin = Clock::now();
    auto cleanup = dbserver::BuildIsolatedDataDir(
        fs, root_.path(), dbserver::testing::kFixtureDataDir, "/tmp/isolated", names_, names_,
        {BackupRoot::MysqlUid(), BackupRoot::MysqlGid()}, dbserver::BindDir, dbserver::UnbindDir,
        dbserver::DetachTree, dbserver::MountScratchFs);
    const double build = Seconds(Clock::now() - begin);
    Check(cleanup ? base::Error() : cleanup.error(), "build");
    begin = Clock::now();
    Check((*cleanup)(), "teardown");
    return {build, Seconds(Clock::now() - begin)};
  }

  // Seconds of `schemas` bare `mount --bind` calls; they are taken down untimed.
  double Bare() {
    const auto begin = Clock::now();
    for (const std::string& n : names_) {
      auto done = exec::RunCommand("mount", {"--bind", Data() + "/" + n, BareDir() + "/" + n});
      Check(done ? base::Error() : done.error(), "mount --bind");
    }
    const double took = Seconds(Clock::now() - begin);
    for (const std::string& n : names_) (void)exec::RunCommand("umount", {BareDir() + "/" + n});
    return took;
  }

 private:
  std::string Data() const { return root_.Join(dbserver::testing::kFixtureDataDir); }
  std::string BareDir() const { return root_.Join("/tmp/bare"); }

  BackupRoot root_;
  std::vector<std::string> names_;
};

// Processes that each hold a mount namespace of their own while they live.
class NamespaceHolders {
 public:
  explicit NamespaceHolders(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::unshare(CLONE_NEWNS);
        ::pause();
        ::_exit(0);
      }
      pids_.push_back(pid);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ~NamespaceHolders() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  NamespaceHolders(const NamespaceHolders&) = delete;
  NamespaceHolders& operator=(const NamespaceHolders&) = delete;

 private:
  std::vector<pid_t> pids_;
};

struct IsolatedTimes {
  double build;
  double teardown;
};

// Each size in each round, ours next to the bare binds; medians of `rounds`.
std::vector<IsolatedTimes> IsolatedDirectory(const std::vector<int>& sizes, int namespaces,
                                             int rounds) {
  std::vector<std::unique_ptr<IsolatedFixture>> fixtures;
  for (int n : sizes) fixtures.push_back(std::make_unique<IsolatedFixture>(n));
  NamespaceHolders holders(namespaces);
  const std::string load_before = LoadAverage();
  std::vector<std::vector<double>> build(sizes.size()), teardown(sizes.size()), binds(sizes.size());
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      fmt::print(stderr, "  isolated datadir, round {}: {} schemas, {} other mount namespaces...\n",
                 r + 1, sizes[i], namespaces);
      const auto [b, t] = fixtures[i]->Ours();
      build[i].push_back(b);
      teardown[i].push_back(t);
      binds[i].push_back(fixtures[i]->Bare());
    }
  }
  const auto verdict = [](double ratio) { return ratio <= 1.3 ? "met" : "MISSED"; };
  std::vector<IsolatedTimes> times;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const double b = Median(build[i]), t = Median(teardown[i]), bare = Median(binds[i]);
    fmt::print(
        "isolated datadir, {} schemas, {} other mount namespaces (medians of {}, load {} -> {}): "
        "{} bare mount --bind calls {:.2f} s; build {:.3f} s (ratio {:.3f}, target 1.3: {}), "
        "teardown {:.3f} s (ratio {:.3f}, target 1.3: {})\n",
        sizes[i], namespaces, rounds, load_before, LoadAverage(), sizes[i], bare, b, b / bare,
        verdict(b / bare), t, t / bare, verdict(t / bare));
    times.push_back({b, t});
  }
  return times;
}

// Growth from `small` to `large` schemas: linear is large/small, the target allows 11x for 10x.
void IsolatedGrowth(int small, int large, int namespaces, int rounds) {
  const std::vector<IsolatedTimes> t = IsolatedDirectory({small, large}, namespaces, rounds);
  const double limit = 1.1 * large / small;
  for (const auto& [what, ratio] : {std::pair{"build", t[1].build / t[0].build},
                                    std::pair{"teardown", t[1].teardown / t[0].teardown}}) {
    fmt::print("isolated datadir {} growth {} -> {} schemas: {:.2f}x, target {:.1f}x: {}\n", what,
               small, large, ratio, limit, ratio <= limit ? "met" : "MISSED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const int schemas = argc > 2 ? std::atoi(argv[2]) : -1;
  const int namespaces = argc > 3 ? std::atoi(argv[3]) : 20;
  return bench::RunIsolated("private-server-bench", [&] {
    // PRIVATE_SERVER_BENCH_DEBUG=1 logs the steps, timed, to stderr: where a start's time goes.
    const char* debug = std::getenv("PRIVATE_SERVER_BENCH_DEBUG");
    base::SetLogLevel(debug != nullptr && *debug == '1' ? base::LogLevel::kDebug
                                                        : base::LogLevel::kError);
    if (runs > 0) TimeToReady(runs);
    if (schemas < 0) IsolatedGrowth(200, 2000, namespaces, kIsolatedRounds);
    if (schemas > 0) (void)IsolatedDirectory({schemas}, namespaces, kIsolatedRounds);
    return 0;
  });
}
