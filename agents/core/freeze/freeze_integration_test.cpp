// The freeze against a real MariaDB: a second connection's write must wait while the hold lasts
// and go through once it is released, on the BACKUP STAGE path and (through the version seam, on
// the same server) on the FLUSH TABLES path; in-process and through a real freeze child.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "agents/base/base_path_file_system.h"
#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/db/db.h"
#include "agents/core/db/testing/mariadb_suite_test.h"
#include "agents/core/db/testing/mariadb_test_server.h"
#include "agents/core/freeze/db_freeze.h"
#include "agents/core/freeze/freeze_child.h"
#include "agents/core/freeze/freeze_lock_file.h"
#include "agents/core/freeze/freeze_process.h"
#include "agents/core/freeze/freeze_test_child.h"
#include "agents/core/freeze/testing/end_hold.h"
#include "agents/core/freeze/testing/event_summaries.h"
#include "agents/core/freeze/thaw_command.h"
#include "agents/exec/backend.h"

namespace agent::core {
namespace {

const base::ContextPtr& Bg() {
  static const base::ContextPtr background = base::Context::Background();
  return background;
}

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const ovra::VersionInfo kVersion{"1.0.0", "22", "2026-08-31T09:37:47Z", "c", "main"};
// How long a write that should wait is watched before the release.
constexpr auto kBlockedFor = 700ms;
constexpr auto kReleaseBound = 10s;

class FreezeMariadbTest : public testing::MariadbSuiteTest<FreezeMariadbTest> {
 public:
  static testing::MariadbTestServerOptions ServerOptions() {
    testing::MariadbTestServerOptions options;
    options.init_sql =
        "CREATE DATABASE shop;\n"
        "CREATE TABLE shop.orders (id INT) ENGINE=InnoDB;\n"
        "CREATE TABLE shop.legacy (id INT) ENGINE=MyISAM;\n"
        "CREATE TABLE shop.`we``ird` (id INT) ENGINE=MyISAM;\n";
    return options;
  }

 protected:
  void SetUp() override {
    MariadbSuiteTest::SetUp();
    if (HasFatalFailure()) return;
    // The handle finds the server through the option file under the test's root.
    std::filesystem::create_directories(root_ + "/etc");
    std::filesystem::create_directories(root_ + "/work");
    std::ofstream(root_ + "/etc/my.cnf") << "[client]\nuser=root\nsocket=" << server_->SocketPath()
                                         << "\n[mysqld]\ndatadir=" << server_->DataDir()
                                         << "\nsocket=" << server_->SocketPath() << "\n";
    root_fs_ = std::make_unique<base::BasePathFileSystem>(root_);
    lock_ = root_ + "/work/freeze_mysql.lock";
    config_.WorkDir = "/work";
    config_.FreezeLockFile = "/work/freeze_mysql.lock";
    config_.SnapTimeout = 60;
    auto writer = SqlPool::Open(SqlParams{"root", "", "", "", server_->SocketPath()});
    ASSERT_TRUE(writer.ok());
    writer_ = std::move(*writer);
  }
  void TearDown() override {
    testing::EndTestHold(fs_, lock_);
    if (writer_) (void)writer_->Close();
  }

  std::unique_ptr<DbConfig> NewHandle() {
    auto db = NewDB(*root_fs_, "", nullptr);
    EXPECT_TRUE(db.ok()) << db.error().Message();
    return db.ok() ? std::move(*db) : nullptr;
  }

  // Starts an INSERT on its own connection; the future says when it has finished.
  std::future<base::Error> Write(const std::string& table) {
    return std::async(std::launch::async, [this, table] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
      return writer_->Exec(ctx, "INSERT INTO shop." + table + " VALUES (1)").error();
    });
  }
  static bool Waits(std::future<base::Error>& write) {
    return write.wait_for(kBlockedFor) == std::future_status::timeout;
  }
  static bool Finishes(std::future<base::Error>& write) {
    if (write.wait_for(kReleaseBound) != std::future_status::ready) return false;
    const base::Error err = write.get();
    EXPECT_FALSE(err) << err.Message();
    return !err;
  }
  bool LockFileHeld() { return ReadFreezeLockFile(fs_, lock_).ok(); }

  // Runs the freeze on a thread; returns once the lock file exists (or the freeze ended).
  std::future<base::Error> StartFreeze(DbConfig& db, const base::ContextPtr& ctx) {
    auto done = std::async(std::launch::async, [&db, ctx, this] {
      return FreezeDatabase(db, ctx, config_, *root_fs_);
    });
    while (!LockFileHeld() && done.wait_for(5ms) == std::future_status::timeout) {
    }
    return done;
  }

  base::OsFileSystem fs_;
  base::testing::TempDir tmp_;
  std::string root_ = tmp_.path();
  std::unique_ptr<base::BasePathFileSystem> root_fs_;
  std::string lock_;
  FreezeConfigBase config_;
  std::unique_ptr<SqlPool> writer_;
};

TEST_F(FreezeMariadbTest, BackupStageHoldBlocksWritesUntilReleased) {
  base::testing::LogCapture log;
  auto db = NewHandle();
  ASSERT_TRUE(db);
  auto [ctx, release] = base::WithCancel(base::Context::Background());
  auto freeze = StartFreeze(*db, ctx);
  ASSERT_TRUE(LockFileHeld()) << log.Text();
  EXPECT_EQ(*ReadFreezeLockFile(fs_, lock_), ::getpid());

  auto write = Write("orders");
  EXPECT_TRUE(Waits(write));
  release();
  EXPECT_FALSE(freeze.get());
  EXPECT_TRUE(Finishes(write));
  EXPECT_FALSE(std::filesystem::exists(lock_));
  EXPECT_THAT(log.Text(), HasSubstr("Executing locking query: BACKUP STAGE BLOCK_COMMIT"));
  EXPECT_THAT(log.Text(), HasSubstr("Received a signal, proceeding to unlock"));
  EXPECT_THAT(log.Text(), HasSubstr("Executing unlocking query: BACKUP STAGE END"));
  db->Close();
}

TEST_F(FreezeMariadbTest, FlushTablesPathForOlderServersBlocksWritesToo) {
  for (const char* version : {"10.4.0-MariaDB", "8.0.36"}) {
    SCOPED_TRACE(version);
    base::testing::LogCapture log;
    auto db = NewHandle();
    ASSERT_TRUE(db);
    db->TEST_SetVersionSource([version] { return base::Result<std::string>(version); });
    auto [ctx, release] = base::WithCancel(base::Context::Background());
    auto freeze = StartFreeze(*db, ctx);
    ASSERT_TRUE(LockFileHeld()) << log.Text();
    auto write = Write("orders");
    EXPECT_TRUE(Waits(write));
    release();
    EXPECT_FALSE(freeze.get());
    EXPECT_TRUE(Finishes(write));
    EXPECT_THAT(log.Text(), HasSubstr("Executing locking query: FLUSH TABLES  WITH READ LOCK"));
    EXPECT_THAT(log.Text(), HasSubstr("Executing unlocking query: UNLOCK TABLES"));
    db->Close();
  }
}

TEST_F(FreezeMariadbTest, MyIsamOnlyLocksJustTheMyIsamTables) {
  base::testing::LogCapture log;
  auto db = NewHandle();
  ASSERT_TRUE(db);
  db->TEST_SetVersionSource([] { return base::Result<std::string>("10.3.39-MariaDB"); });
  config_.OnlyMyISAM = true;
  auto [ctx, release] = base::WithCancel(base::Context::Background());
  auto freeze = StartFreeze(*db, ctx);
  ASSERT_TRUE(LockFileHeld()) << log.Text();
  EXPECT_THAT(log.Text(),
              HasSubstr("FLUSH TABLES `shop`.`legacy`,`shop`.`we``ird` WITH READ LOCK"));
  auto innodb = Write("orders");
  EXPECT_TRUE(Finishes(innodb));
  auto myisam = Write("legacy");
  EXPECT_TRUE(Waits(myisam));
  release();
  EXPECT_FALSE(freeze.get());
  EXPECT_TRUE(Finishes(myisam));
  db->Close();
}

TEST_F(FreezeMariadbTest, SnapshotTimeOutReleasesAndThawReportsIt) {
  base::testing::LogCapture log;
  auto db = NewHandle();
  ASSERT_TRUE(db);
  config_.SnapTimeout = 1;
  auto freeze = StartFreeze(*db, base::Context::Background());
  auto write = Write("orders");
  EXPECT_TRUE(Waits(write));
  EXPECT_TRUE(Finishes(write));  // the hold ends by itself
  EXPECT_FALSE(freeze.get());
  EXPECT_THAT(log.Text(), HasSubstr("Timer expired after 1 seconds, proceeding to unlock"));
  db->Close();

  ThawConfig thaw;
  thaw.WorkDir = root_ + "/work";
  thaw.MetaOutputDir = root_;
  thaw.EventLogPath = root_ + "/events.log";
  ovra::LoggerCbk factory = [](base::FileSystem& fs, const std::string& path) {
    return ovra::NewEventLogger(fs, "Velmora Quill Agent", &kVersion, "CPANEL", "110.0", path);
  };
  base::Error err = RunThaw(fs_, factory, thaw);
  EXPECT_THAT(err.Message(), HasSubstr("on its snapshot time-out before thaw"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("Nothing to thaw")));
}

TEST_F(FreezeMariadbTest, CancelWhileLockingFailsWithoutLockFile) {
  // Another session's backup stage makes ours wait in BACKUP STAGE START.
  auto blocker = writer_->Conn(base::Context::Background());
  ASSERT_TRUE(blocker.ok());
  ASSERT_TRUE((*blocker)->Exec(base::Context::Background(), "BACKUP STAGE START").ok());
  auto db = NewHandle();
  ASSERT_TRUE(db);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
  base::Error err = FreezeDatabase(*db, ctx, config_, *root_fs_);
  EXPECT_TRUE(base::Is(err, base::kDeadlineExceeded)) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(lock_));
  ASSERT_TRUE((*blocker)->Exec(base::Context::Background(), "BACKUP STAGE END").ok());
  (void)(*blocker)->Close();
  auto write = Write("orders");
  EXPECT_TRUE(Finishes(write));
  db->Close();
}

class FreezeChildMariadbTest : public FreezeMariadbTest {
 protected:
  void SetUp() override {
    FreezeMariadbTest::SetUp();
    ::setenv("TARVO_TEST_FREEZE_CHILD", "agent", 1);
    ::setenv("TARVO_TEST_ROOT", root_.c_str(), 1);
    settings_ = FreezeChildSettings{root_ + "/work", lock_, 20, {}, {}};
    thaw_.WorkDir = root_ + "/work";
    thaw_.MetaOutputDir = root_;
    thaw_.EventLogPath = root_ + "/events.log";
  }
  void TearDown() override {
    ::unsetenv("TARVO_TEST_FREEZE_CHILD");
    ::unsetenv("TARVO_TEST_SNAPSHOT_TIMEOUT");
    FreezeMariadbTest::TearDown();
  }
  std::vector<std::string> Events() { return testing::EventSummaries(thaw_.EventLogPath); }
  ovra::LoggerCbk factory_ = [](base::FileSystem& fs, const std::string& path) {
    return ovra::NewEventLogger(fs, "Velmora Quill Agent", &kVersion, "CPANEL", "110.0", path);
  };
  FreezeChildSettings settings_;
  ThawConfig thaw_;
};

TEST_F(FreezeChildMariadbTest, ChildHoldsAcrossProcessesUntilThaw) {
  base::testing::LogCapture log;
  ASSERT_FALSE(StartDatabaseFreezeProcess(Bg(), fs_, settings_)) << log.Text();
  const pid_t child = *ReadFreezeLockFile(fs_, lock_);
  EXPECT_TRUE(IsFreezeChild(fs_, child));
  auto write = Write("orders");
  EXPECT_TRUE(Waits(write));

  EXPECT_FALSE(RunThaw(fs_, factory_, thaw_)) << log.Text();
  EXPECT_TRUE(Finishes(write));
  EXPECT_FALSE(std::filesystem::exists(lock_));
  EXPECT_THAT(Events(),
              ::testing::ElementsAre("backup_cleanup started", "backup_database_thaw started",
                                     "backup_database_thaw completed", "backup_cleanup completed"));
}

TEST_F(FreezeChildMariadbTest, ChildHoldRunningOutMakesThawFail) {
  ::setenv("TARVO_TEST_SNAPSHOT_TIMEOUT", "1", 1);
  base::testing::LogCapture log;
  ASSERT_FALSE(StartDatabaseFreezeProcess(Bg(), fs_, settings_)) << log.Text();
  auto write = Write("orders");
  EXPECT_TRUE(Finishes(write));  // released on the snapshot time-out
  for (int i = 0; i < 500 && std::filesystem::exists(lock_); ++i) std::this_thread::sleep_for(10ms);
  base::Error err = RunThaw(fs_, factory_, thaw_);
  EXPECT_THAT(err.Message(), HasSubstr("on its snapshot time-out before thaw"));
  EXPECT_THAT(Events(),
              ::testing::ElementsAre("backup_cleanup started", "backup_database_thaw started",
                                     "backup_database_thaw failed 5001000203",
                                     "backup_cleanup failed 5001000200"));
}

TEST_F(FreezeChildMariadbTest, ChildThatCannotLockInTimeIsKilledAndReleasesEverything) {
  auto blocker = writer_->Conn(base::Context::Background());
  ASSERT_TRUE(blocker.ok());
  ASSERT_TRUE((*blocker)->Exec(base::Context::Background(), "BACKUP STAGE START").ok());
  settings_.freeze_timeout_sec = 1;
  EXPECT_EQ(StartDatabaseFreezeProcess(Bg(), fs_, settings_).Message(),
            "database freeze failed: time-out after 1s waiting for the freeze child to lock the "
            "database");
  EXPECT_FALSE(std::filesystem::exists(lock_));
  ASSERT_TRUE((*blocker)->Exec(base::Context::Background(), "BACKUP STAGE END").ok());
  (void)(*blocker)->Close();
  auto write = Write("orders");
  EXPECT_TRUE(Finishes(write));
}

TEST_F(FreezeChildMariadbTest, ChildThatCannotReachTheServerFailsTheAttempt) {
  std::ofstream(root_ + "/etc/my.cnf")
      << "[client]\nuser=root\nsocket=" << root_ << "/nowhere.sock\n[mysqld]\ndatadir=" << root_
      << "\nsocket=" << root_ << "/nowhere.sock\n";
  base::testing::LogCapture log;
  // The child's own reason reaches the attempt's error, not only its exit status.
  const base::Error err = StartDatabaseFreezeProcess(Bg(), fs_, settings_);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("the freeze child failed: exit status 1: "));
  EXPECT_THAT(err.Message(), HasSubstr("forming connection failed: "));
  EXPECT_THAT(log.Text(), HasSubstr("The child freeze process completed with STDERR output: "));
}

// The id of the one idle session besides the writer's own: the freeze child's. The server answers
// the child's last locking statement before it marks the session idle, and a loaded machine can
// hold its thread in between: look again for a while before giving up.
base::Result<std::string> IdleSession(SqlPool& pool) {
  std::vector<std::string> ids;
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto rows = pool.Query(base::Context::Background(),
                           "SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> "
                           "CONNECTION_ID() AND COMMAND = 'Sleep'");
    if (!rows) return rows.error();
    ids.clear();
    while ((*rows)->Next()) ids.push_back(*(*rows)->Value(0));
    if (ids.size() == 1) return ids[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return base::NewError(fmt::format("{} idle sessions", ids.size()));
}

// Holds that end early: whatever ends the hold before thaw's request (the child killed or
// stopped, its session killed) must make thaw fail, while a hold that merely sits idle past a
// short server wait_timeout must last until thaw.
TEST_F(FreezeChildMariadbTest, HoldsThatEndEarlyNeverPassAsConsistent) {
  struct Case {
    const char* label;
    std::function<void(pid_t child)> act;  // after the child holds
    bool hold_lasts;                       // a write still waits afterwards
    std::string thaw_error;                // empty: thaw succeeds
  };
  const Case cases[] = {
      {"killed child", [](pid_t child) { ::kill(child, SIGKILL); }, false,
       "ended before thaw: process #"},
      {"killed connection",
       [this](pid_t) {
         auto id = IdleSession(*writer_);
         ASSERT_TRUE(id.ok()) << id.error().Message();
         ASSERT_TRUE(writer_->Exec(base::Context::Background(), "KILL " + *id).ok());
       },
       false, "lost its database session before thaw: "},
      {"short server wait_timeout",
       [](pid_t) { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); }, true, ""},
      {"stopped child", [](pid_t child) { ::kill(child, SIGSTOP); }, true,
       "is still running after 5s"},
  };
  ASSERT_TRUE(writer_->Exec(base::Context::Background(), "SET GLOBAL wait_timeout = 1").ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    base::testing::LogCapture log;
    std::filesystem::remove(thaw_.EventLogPath);
    ASSERT_FALSE(StartDatabaseFreezeProcess(Bg(), fs_, settings_)) << log.Text();
    const pid_t child = *ReadFreezeLockFile(fs_, lock_);
    c.act(child);
    auto write = Write("orders");
    // A hold that ended lets the write through within the release bound: a killed session
    // lets go of its lock only when its thread gets to run, which a loaded machine delays.
    if (c.hold_lasts) {
      EXPECT_TRUE(Waits(write));
    } else {
      EXPECT_TRUE(Finishes(write)) << "the write still waits";
    }
    const base::Error err = RunThaw(fs_, factory_, thaw_);
    if (c.hold_lasts) {
      EXPECT_TRUE(Finishes(write));
    }
    if (c.thaw_error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_THAT(err.Message(), HasSubstr(c.thaw_error));
      EXPECT_THAT(Events(), ::testing::Contains("backup_database_thaw failed 5001000203"));
    }
    EXPECT_FALSE(std::filesystem::exists(lock_));
    EXPECT_FALSE(std::filesystem::exists(ExpiredMarkerPath(lock_)));
    ::waitpid(child, nullptr, 0);  // the test process is the child's parent
  }
  ASSERT_TRUE(writer_->Exec(base::Context::Background(), "SET GLOBAL wait_timeout = 28800").ok());
}

// A parent killed while its child still waits for the lock leaves no one to rely on the hold:
// the child gives up the lock wait and never takes the lock.
TEST_F(FreezeChildMariadbTest, ChildOfAParentKilledBeforeTheLockNeverHolds) {
  auto blocker = writer_->Conn(base::Context::Background());
  ASSERT_TRUE(blocker.ok());
  ASSERT_TRUE((*blocker)->Exec(base::Context::Background(), "BACKUP STAGE START").ok());
  auto self = SelfExecutable(fs_);
  ASSERT_TRUE(self.ok());
  // The hook takes over before any test runs, but only in a program that has tests to run.
  auto parent = exec::Command(
      *self, {"--gtest_filter=FreezeChildMariadbTest.ChildOfAParentKilledBeforeTheLockNeverHolds"});
  parent->env = parent->Environ();
  parent->env->push_back("TARVO_TEST_FREEZE_PARENT=" + lock_);
  ASSERT_FALSE(parent->Start());
  auto waiting = [this] {
    auto rows = writer_->Query(base::Context::Background(),
                               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO = "
                               "'BACKUP STAGE START'");
    return rows.ok() && (*rows)->Next() && (*rows)->Value(0) == "1";
  };
  for (int i = 0; i < 500 && !waiting(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(waiting()) << "the child never waited for the lock";
  ASSERT_FALSE(parent->Signal(SIGKILL));
  (void)parent->Wait();

  ASSERT_TRUE((*blocker)->Exec(base::Context::Background(), "BACKUP STAGE END").ok());
  (void)(*blocker)->Close();
  std::this_thread::sleep_for(kBlockedFor);
  EXPECT_FALSE(std::filesystem::exists(lock_));
  auto write = Write("orders");
  EXPECT_TRUE(Finishes(write));
  EXPECT_FALSE(waiting());
}

}  // namespace
}  // namespace agent::core
