// The private server on a backup-root fixture: the real mariadbd chrooted as the mysql user on
// data left by a clean stop or a crash, its stop with the restore's context, the isolated data
// directory, and wrapper server programs for the native-AIO retry, a failed start and a server
// that never gets ready.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agents/base/file_system.h"
#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/db/db.h"
#include "agents/core/freeze/testing/event_summaries.h"
#include "agents/dbserver/server_start.h"
#include "agents/dbserver/testing/backup_data.h"
#include "agents/dbserver/testing/backup_root.h"
#include "agents/ovra/event_logger.h"

namespace agent::dbserver {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::BackupRoot;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ServerEnd;

// The event logger receives this by address in SetUp, and namespace scope keeps it valid for every
// fixture.
const ovra::VersionInfo kVersion{"1.0.0", "22", "2026-08-31T09:37:47Z", "c", "main"};
// These paths are as the chrooted server sees them; a check from the test goes through
// `root_->Join`. The stop removes the shared directory, while the private one outlives it with the
// server's log.
constexpr char kRestoreDir[] = "/tmp/Velmora/Shared/r1";
constexpr char kPrivateDir[] = "/tmp/Velmora/r1";
constexpr char kCallsFile[] = "/tmp/wrapper-calls";

// The soft limit of the test process itself. Tests compare it with `saved_limit_` to see that a
// start which gives the server its own file limit leaves the caller's as it was.
rlim_t SoftFileLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

// Uses lstat, so a symbolic link counts by itself: an absolute link inside the backup would
// otherwise be followed from the host's root, and a dangling one would seem absent.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Mount points below `prefix` in this namespace.
std::vector<std::string> MountsBelow(const std::string& prefix) {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mounts");
  // The first two fields are the device and the mount point, and getline takes the rest of the
  // line so that the next round starts on a new one. Blanks in a path are escaped by the kernel
  // and cannot split it.
  for (std::string dev, dir, rest; in >> dev >> dir && std::getline(in, rest);) {
    // The added slash leaves out `prefix` itself and its siblings: for "/a/b" it accepts "/a/b/c"
    // but not "/a/bc".
    if (dir.starts_with(prefix + "/")) out.push_back(dir);
  }
  return out;
}

// A missing file gives an empty list, the same as an empty file.
std::vector<std::string> FileLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives each test its own backup root, event log and configuration. The server task works with
// `db_` and `wg_` beyond the return of StartDatabase, so the context must be ended and the wait
// group drained before these members go away. Choices such as Isolate, InstallWrapper or shorter
// timings belong before the start.
class PrivateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed search path makes the lookup of the server program independent of the caller's
    // environment. InstallWrapper puts its directory in front of this value, and TearDown sets it
    // back.
    path_ = "/sbin:/bin:/usr/sbin:/usr/bin";
    ::setenv("PATH", path_.c_str(), 1);
    // Comes before the backup root is made, so that mounts made from here on belong to the private
    // namespace. An empty string means success.
    ASSERT_EQ(BackupRoot::EnterPrivateMountNamespace(), "");
    root_ = std::make_unique<BackupRoot>();
    ASSERT_TRUE(root_->ok());
    ASSERT_NE(BackupRoot::MysqlUid(), 0u) << "the host has no mysql user";
    // What the restore's working area makes inside the backup.
    stdfs::create_directories(root_->Join(kRestoreDir));
    stdfs::create_directories(root_->Join(kPrivateDir));
    // The explicit chmod makes the modes independent of the umask. With 0751 other users can pass
    // through a directory whose path they know but cannot list it.
    for (const char* d : {"/tmp/Velmora", "/tmp/Velmora/Shared", kRestoreDir, kPrivateDir}) {
      ::chmod(root_->Join(d).c_str(), 0751);
    }
    auto events = ovra::NewEventLogger(fs_, "Velmora Quill Agent", &kVersion, "CPANEL", "110.0",
                                       events_path_);
    ASSERT_TRUE(events.ok()) << events.error().Message();
    events_ = std::move(*events);

    // Only this is a host path; the directories and files set below are relative to the backup's
    // root.
    config_.MountPoint = root_->path();
    config_.RestoreDir = kRestoreDir;
    config_.DumpMysqlDir = std::string(kRestoreDir) + "/dumps";
    config_.MysqlTmpDir = std::string(kPrivateDir) + "/temp";
    config_.MysqldPidFile = config_.MysqlTmpDir + "/mysqld.pid";
    config_.MysqldLogFile = config_.MysqlTmpDir + "/mysqld.log";
    config_.SocketReadyTimeout = 1;
    config_.BarrierTimeout = 120;
    config_.Wg = &wg_;
    config_.StartingMode = restoreenv::kAllDatabases;
    timings_.ready_poll = 100ms;
    saved_limit_ = SoftFileLimit();
  }
  // gtest runs this even after a failed assertion in SetUp or the test body, so members may still
  // be null, and it may repeat the cancel and the close that Stop has done.
  void TearDown() override {
    if (cancel_) cancel_();
    // Comes before the handle is closed and the fixture destroyed, because the server task may
    // still use both. An EXPECT lets the remaining cleanup go on after a timeout.
    EXPECT_TRUE(WaitGroupDrains(120s));
    if (db_) db_->Close();
    if (events_) ovra::CloseEvents(*events_);
    ::setenv("PATH", path_.c_str(), 1);
  }

  void Fill(ServerEnd end) {
    const base::Error err = testing::FillBackupDataDir(*root_, end);
    ASSERT_FALSE(err) << err.Message();
  }

  // A server program "mysqld" found first on PATH, at the same path inside the backup, so the
  // chrooted start runs it. Each run appends its arguments to kCallsFile inside the backup.
  void InstallWrapper(const std::string& body) {
    const std::string dir = wrapper_dir_.path();
    // `$*` puts all arguments on one line, so the lines of the calls file count the runs. The
    // process id file is overwritten by each run, and since `exec` in a body keeps the id, it then
    // names the program that took the shell's place.
    const std::string script = "#!/bin/bash\necho \"$*\" >> " + std::string(kCallsFile) + "\n" +
                               "echo $$ > /tmp/wrapper-pid\n" + body + "\n";
    for (const std::string& d : {dir, root_->Join(dir)}) {
      stdfs::create_directories(d);
      // The temporary stream is flushed and closed at the end of this statement, so the script is
      // complete before it can be run.
      std::ofstream(d + "/mysqld") << script;
      ::chmod((d + "/mysqld").c_str(), 0755);
      ::chmod(d.c_str(), 0755);
    }
    ::setenv("PATH", (dir + ":" + path_).c_str(), 1);
  }
  // The log path as the server sees it, for wrapper bodies.
  static std::string LogArg() {
    // Shell code that leaves the value of `--log-error=` in `$log`: the argument
    // `--log-error=/x/mysqld.log` gives `/x/mysqld.log`. It must precede the part of a body that
    // writes to the log.
    return "for a in \"$@\"; do case $a in --log-error=*) log=${a#--log-error=};; esac; done";
  }

  // Both fixture databases are named as customers' but only `required` is to be shown, so a test
  // can check that the other one stays hidden.
  void Isolate(std::vector<std::string> required) {
    config_.StartingMode = restoreenv::kUseRequiredDbs;
    needed_.required = std::move(required);
    needed_.customers = {testing::kShopDb, testing::kDashDb};
  }

  StartResult Start() {
    auto db = core::NewDB(fs_, root_->path(), nullptr);
    EXPECT_TRUE(db.ok()) << db.error().Message();
    // Replaces the handle of an earlier start, so a test that starts more than once must first
    // wait until the previous server task has ended.
    db_ = std::move(*db);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // Kept before the start so that TearDown can end the context whatever StartDatabase returns.
    cancel_ = cancel;
    return StartDatabase(ctx, *events_, *db_, config_, needed_, timings_);
  }
  // Ends the restore's context and waits for the server task.
  void Stop() {
    db_->Close();
    cancel_();
    ASSERT_TRUE(WaitGroupDrains(120s));
  }
  // `Wait` has no time limit, so a detached thread does the waiting and the future bounds it;
  // joining the thread would bring the unlimited wait back. The promise is shared because the
  // thread may fulfil it after this call has timed out and returned.
  bool WaitGroupDrains(std::chrono::seconds bound) {
    auto done = std::make_shared<std::promise<void>>();
    auto drained = done->get_future();
    std::thread([this, done] {
      wg_.Wait();
      done->set_value();
    }).detach();
    return drained.wait_for(bound) == std::future_status::ready;
  }
  // Reads the first column of the first row as an integer. SQL NULL becomes -1, so a SUM over no
  // rows cannot pass for a real total of 0.
  std::int64_t Count(const std::string& sql) {
    auto pool = db_->Handler();
    EXPECT_TRUE(pool.ok()) << pool.error().Message();
    auto rows = (*pool)->Query(nullptr, sql);
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    EXPECT_TRUE((*rows)->Next());
    return std::stoll((*rows)->Value(0).value_or("-1"));
  }
  std::string ServerLog() {
    std::ifstream in(root_->Join(config_.MysqldLogFile));
    return {std::istreambuf_iterator<char>(in), {}};
  }
  std::vector<std::string> Events() { return core::testing::EventSummaries(events_path_); }

  std::string path_;
  base::testing::TempDir tmp_;
  base::testing::TempDir wrapper_dir_;
  // Uses `tmp_`, so it must stay declared after it.
  std::string events_path_ = tmp_.path() + "/events.log";
  std::unique_ptr<BackupRoot> root_;
  base::OsFileSystem fs_;
  std::unique_ptr<ovra::EventLogger> events_;
  std::unique_ptr<core::DbConfig> db_;
  restoreenv::RestoreConfigBase config_;
  RequiredDatabases needed_;
  // `config_.Wg` points here, and the server task is counted in it.
  base::WaitGroup wg_;
  ServerTimings timings_;
  base::CancelFunc cancel_;
  rlim_t saved_limit_ = 0;
};

class LiveServerTest : public PrivateServerTest, public ::testing::WithParamInterface<ServerEnd> {};

TEST_P(LiveServerTest, ServesTheBackupAndStopsWithTheRestoresContext) {
  Fill(GetParam());
  base::testing::LogCapture log;
  StartResult started = Start();
  ASSERT_FALSE(started.err) << started.err.Message() << "\n" << log.Text() << ServerLog();
  EXPECT_TRUE(HasStartedServer(started.ctx));
  EXPECT_TRUE(started.server.innodb_file_per_table);
  const pid_t pid = started.server.pid;
  ASSERT_GT(pid, 0);
  // The link shows the root directory of the process, which proves the chroot from outside; the
  // owner of the /proc entry below shows the user it runs as.
  EXPECT_EQ(stdfs::read_symlink("/proc/" + std::to_string(pid) + "/root"), root_->path());
  struct stat proc {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(pid)).c_str(), &proc), 0);
  EXPECT_EQ(proc.st_uid, BackupRoot::MysqlUid());
  // SetUp makes only the parent of this directory.
  EXPECT_TRUE(Exists(root_->Join(config_.DumpMysqlDir)));

  EXPECT_EQ(Count("SELECT COUNT(*) FROM shop.items"), 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shop.audit"), 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shop.legacy"), 50);
  // The hyphens make the backquotes necessary; without them SQL would read a subtraction.
  EXPECT_EQ(Count("SELECT SUM(qty) FROM `shop-2`.`order-items`"), 3 * 5050);
  if (GetParam() == ServerEnd::kCrash) {
    EXPECT_THAT(ServerLog(), HasSubstr("crash recovery"));
  }

  EXPECT_THAT(Events(),
              ElementsAre("start_database_server started", "start_database_server completed"));
  // A second start on the marked context must hand back the same context and log no further
  // events, hence still two below.
  StartResult again = StartDatabase(started.ctx, *events_, *db_, config_, needed_, timings_);
  EXPECT_FALSE(again.err);
  EXPECT_EQ(again.ctx, started.ctx);
  EXPECT_EQ(Events().size(), 2u);

  Stop();
  // Signal 0 only asks whether the process exists. A zombie still does, so this also shows that
  // the server task has reaped its child.
  EXPECT_NE(::kill(pid, 0), 0) << "the server outlived the restore";
  EXPECT_FALSE(Exists(root_->Join(kRestoreDir)));
  EXPECT_TRUE(Exists(root_->Join(config_.MysqldLogFile)));
  EXPECT_THAT(ServerLog(), HasSubstr("Shutdown complete"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("STDERR:")));
  EXPECT_EQ(SoftFileLimit(), saved_limit_);
}

INSTANTIATE_TEST_SUITE_P(CleanAndCrashed, LiveServerTest,
                         ::testing::Values(ServerEnd::kClean, ServerEnd::kCrash),
                         [](const auto& info) {
                           // Names the instances by how the data was left instead of by index.
                           return info.param == ServerEnd::kClean ? "Clean" : "Crashed";
                         });

TEST_F(PrivateServerTest, AnIsolatedDataDirectoryShowsOnlyTheRequiredDatabases) {
  Fill(ServerEnd::kClean);
  // The required name is one the server writes differently on disk.
  Isolate({testing::kDashDb});
  base::testing::LogCapture log;
  StartResult started = Start();
  ASSERT_FALSE(started.err) << started.err.Message() << "\n" << log.Text() << ServerLog();
  EXPECT_THAT(log.Text(), HasSubstr("--datadir=" + config_.MysqlTmpDir + "/isolated_datadir"));
  EXPECT_THAT(log.Text(), HasSubstr("--innodb-force-recovery=2"));
  EXPECT_EQ(Count("SELECT SUM(qty) FROM `shop-2`.`order-items`"), 3 * 5050);
  // The handle reaches a server that does not know `shop`, although that database is in the
  // backup's own data directory.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM information_schema.schemata WHERE schema_name = 'shop'"),
            0);
  EXPECT_FALSE(MountsBelow(root_->Join(config_.MysqlTmpDir)).empty());

  Stop();
  EXPECT_THAT(MountsBelow(root_->Join(config_.MysqlTmpDir)), ElementsAre());
  EXPECT_FALSE(Exists(root_->Join(config_.MysqlTmpDir + "/isolated_datadir")));
  // The isolated directory was built with mounts, so this checks that its removal did not reach
  // through them into the backup's own files.
  EXPECT_TRUE(Exists(root_->Join(std::string(testing::kFixtureDataDir) + "/shop/items.ibd")));
  EXPECT_FALSE(Exists(root_->Join(kRestoreDir)));
}

TEST_F(PrivateServerTest, ANativeAioFailureIsRetriedOnceWithNativeAioOff) {
  Fill(ServerEnd::kClean);
  // The padding blanks let the pattern match the option as a whole word, even as the last
  // argument. The first run lacks it, logs the AIO error and exits with 1; the second matches the
  // empty branch and becomes the real server.
  InstallWrapper(LogArg() +
                 "\ncase \" $* \" in *' --innodb_use_native_aio=OFF '*) ;;\n"
                 "*) echo '2026-12-16  9:00:00 0 [ERROR] [InnoDB] Cannot initialize AIO "
                 "sub-system' >> \"$log\"; exit 1;; esac\n"
                 "exec /usr/sbin/mariadbd \"$@\"");
  StartResult started = Start();
  ASSERT_FALSE(started.err) << started.err.Message() << ServerLog();
  EXPECT_TRUE(started.server.native_aio_off);
  const auto calls = FileLines(root_->Join(kCallsFile));
  // An assertion, since both entries are indexed below.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(calls[0], Not(HasSubstr("native_aio")));
  EXPECT_TRUE(calls[1].ends_with(" --innodb_use_native_aio=OFF")) << calls[1];
  EXPECT_EQ(Count("SELECT COUNT(*) FROM shop.notes"), 50);
  Stop();
  EXPECT_EQ(SoftFileLimit(), saved_limit_);
}

TEST_F(PrivateServerTest, AnotherStartFailureIsFinalAndTakesTheIsolatedDirectoryDown) {
  // Empty directories are enough, as the wrapper fails before anything reads data. The server
  // writes a hyphen in a name as `@002d` on disk, so database `shop-2` is the directory
  // `shop@002d2`.
  for (const char* d : {"mysql", "shop", "shop@002d2"}) {
    stdfs::create_directories(root_->Join(std::string(testing::kFixtureDataDir) + "/" + d));
  }
  Isolate({testing::kShopDb});
  // The message says nothing of native AIO, so no retry may follow: one call is expected below,
  // and `native_aio_off` stays false.
  InstallWrapper(LogArg() + "\necho 'unknown variable wibble' >> \"$log\"; exit 1");
  base::testing::LogCapture log;
  StartResult started = Start();
  ASSERT_TRUE(started.err);
  EXPECT_FALSE(HasStartedServer(started.ctx));
  EXPECT_EQ(FileLines(root_->Join(kCallsFile)).size(), 1u);
  EXPECT_FALSE(started.server.native_aio_off);
  EXPECT_THAT(log.Text(), HasSubstr("unknown variable wibble"));
  EXPECT_THAT(MountsBelow(root_->path() + "/tmp"), ElementsAre());
  EXPECT_FALSE(Exists(root_->Join(config_.MysqlTmpDir + "/isolated_datadir")));
  EXPECT_FALSE(db_->IsolatedCleanup());
  EXPECT_TRUE(Exists(root_->Join(std::string(testing::kFixtureDataDir) + "/shop@002d2")));
  EXPECT_EQ(SoftFileLimit(), saved_limit_);
  EXPECT_THAT(Events(), ElementsAre("start_database_server started",
                                    "start_database_server failed 5001000000"));
}

// Gives -1 when no wrapper has written its process id.
pid_t WrapperPid(const BackupRoot& root) {
  const auto lines = FileLines(root.Join("/tmp/wrapper-pid"));
  return lines.empty() ? -1 : std::stoi(lines[0]);
}

// Polls because the process is no child this test waits for directly; it counts as present until
// it has been reaped. The check comes before the deadline test, so a process already gone gives
// true even with a bound of zero.
bool GoneWithin(pid_t pid, std::chrono::seconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (::kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A server that never makes its socket: SIGTERM at the deadline, SIGKILL when it ignores that.
TEST_F(PrivateServerTest, AServerThatIsNotReadyInTimeIsStopped) {
  // An ignored signal stays ignored across `exec`, so in the second case `sleep` ignores SIGTERM
  // too and only SIGKILL ends it. In the first case the default action ends it.
  struct Case {
    const char* body;
    bool needs_kill;
  } cases[] = {{"exec sleep 600", false}, {"trap '' TERM\nexec sleep 600", true}};
  // Brings the start's deadline forward, so that the missing socket soon ends in "timeout
  // exceeded".
  config_.BarrierTimeout = 1;
  timings_.term_wait = 1s;
  timings_.kill_wait = 5s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::filesystem::remove(root_->Join(kCallsFile));
    InstallWrapper(c.body);
    base::testing::LogCapture log;
    StartResult started = Start();
    EXPECT_EQ(started.err.Message(), "timeout exceeded");
    const pid_t pid = WrapperPid(*root_);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(GoneWithin(pid, 10s));
    // Compares both ways: the SIGKILL message must appear when a kill is needed and must be absent
    // when SIGTERM was enough.
    EXPECT_EQ(log.Text().find("sending SIGKILL") != std::string::npos, c.needs_kill) << log.Text();
    // The log names the signal that really ended it.
    const std::string ended = "timed out mysqld " + std::to_string(pid) + " exited on ";
    EXPECT_THAT(log.Text(), HasSubstr(ended + (c.needs_kill ? "SIGKILL" : "SIGTERM")));
    EXPECT_THAT(log.Text(), Not(HasSubstr(ended + (c.needs_kill ? "SIGTERM" : "SIGKILL"))));
    EXPECT_THAT(log.Text(), Not(HasSubstr("still present after SIGKILL")));
    EXPECT_EQ(SoftFileLimit(), saved_limit_);
    // The next round replaces `db_`, which the server task of this one may use until it has ended.
    ASSERT_TRUE(WaitGroupDrains(10s));
  }
}

// MariaDB ignores a SIGTERM that comes while it still starts and then never ends, though it may
// make its socket file: at the stop, a server that keeps that file after SIGTERM gets SIGKILL
// long before `stop_wait`.
TEST_F(PrivateServerTest, ARunningServerThatIgnoresSigtermIsKilledAtTheStop) {
  const std::string socket = testing::kFixtureSocket;
  struct Case {
    std::string body;
    bool needs_kill;
  } cases[] = {
      {"trap '' TERM\n: > " + socket + "\nexec sleep 600", true},
  };
  timings_.missed_term_wait = 1s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    InstallWrapper(c.body);
    base::testing::LogCapture log;
    StartResult started = Start();
    // It made its socket file, so it runs, though it answers no question.
    EXPECT_TRUE(HasStartedServer(started.ctx));
    EXPECT_TRUE(started.err);
    const pid_t pid = WrapperPid(*root_);
    ASSERT_GT(pid, 0);
    db_->Close();
    const auto begin = std::chrono::steady_clock::now();
    cancel_();
    ASSERT_TRUE(WaitGroupDrains(30s)) << log.Text();
    // SIGKILL may come only once `missed_term_wait`, here 1 s, has passed. The 30 s bound on the
    // drain above is far below the default `stop_wait` of 10 minutes, so it shows which of the two
    // waits applied.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, c.needs_kill ? 1s : 3s);
    EXPECT_NE(::kill(pid, 0), 0) << "the server outlived the restore";
    EXPECT_EQ(log.Text().find("sending SIGKILL") != std::string::npos, c.needs_kill) << log.Text();
    EXPECT_THAT(log.Text(), Not(HasSubstr("still present after SIGKILL")));
    EXPECT_FALSE(Exists(root_->Join(kRestoreDir)));
    EXPECT_EQ(SoftFileLimit(), saved_limit_);
    // The stop removed this directory, and another round would need it as SetUp left it.
    stdfs::create_directories(root_->Join(kRestoreDir));
  }
}

// The restore ends while the server starts: it is stopped at once, and one that ignores the
// SIGTERM (and makes its socket file all the same) is killed instead of being taken as ready.
TEST_F(PrivateServerTest, TheRestoresContextEndingDuringTheStartStopsTheServer) {
  // The wrapper makes this file after its trap is set, so the context cannot end, and SIGTERM
  // cannot arrive, while the shell would still die of it.
  const std::string started_file = "/tmp/wrapper-started";
  for (const std::string& body : {": > " + started_file + "\nexec sleep 600",
                                  "trap '' TERM\n: > " + started_file + "\nsleep 1\n: > " +
                                      std::string(testing::kFixtureSocket) + "\nexec sleep 600"}) {
    SCOPED_TRACE(body);
    // A marker left by the previous round would make the thread cancel before the new wrapper has
    // run.
    std::filesystem::remove(root_->Join(started_file));
    InstallWrapper(body);
    timings_.missed_term_wait = 1s;
    // Start() is not used here, because the cancel function must reach another thread before
    // StartDatabase blocks this one.
    auto db = core::NewDB(fs_, root_->path(), nullptr);
    ASSERT_TRUE(db.ok());
    db_ = std::move(*db);
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    std::thread ender([&, cancel = cancel] {
      // Looks for at most 200 times 50 ms, about 10 s, and then cancels anyway, so a wrapper that
      // never runs cannot hold the test up.
      for (int i = 0; i < 200 && !Exists(root_->Join(started_file)); ++i) {
        std::this_thread::sleep_for(50ms);
      }
      cancel();
    });
    const auto begin = std::chrono::steady_clock::now();
    StartResult started = StartDatabase(ctx, *events_, *db_, config_, needed_, timings_);
    ender.join();
    EXPECT_TRUE(started.err);
    EXPECT_FALSE(HasStartedServer(started.ctx));
    // Far less than the default `term_wait` of 120 s, so the server that ignores SIGTERM must have
    // been killed after `missed_term_wait` instead.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
    EXPECT_TRUE(GoneWithin(WrapperPid(*root_), 5s));
    ASSERT_TRUE(WaitGroupDrains(10s));
    EXPECT_EQ(SoftFileLimit(), saved_limit_);
  }
}

}  // namespace
}  // namespace agent::dbserver
