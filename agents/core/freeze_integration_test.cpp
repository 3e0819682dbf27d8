// The freeze against a real MariaDB: a second connection's write must wait while the hold lasts
// and go through once it is released, on the BACKUP STAGE path and (through the version seam, on
// the same server) on the FLUSH TABLES path; in-process and through a real freeze child.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "agents/base/base_path_file_system.h"
#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/db.h"
#include "agents/core/db_freeze.h"
#include "agents/core/freeze_child.h"
#include "agents/core/freeze_lock_file.h"
#include "agents/core/freeze_process.h"
#include "agents/core/freeze_test_child.h"
#include "agents/core/testing/event_summaries.h"
#include "agents/core/testing/mariadb_suite_test.h"
#include "agents/core/testing/mariadb_test_server.h"
#include "agents/core/thaw_command.h"

namespace agent::core {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

const ovra::VersionInfo kVersion{"1.0.0", "22", "2026-08-31T09:37:47Z", "c", "main"};
// How long a write that should wait is watched before the release.
constexpr auto kBlockedFor = 700ms;
// Only an upper limit: the wait returns as soon as the write is done, so a passing test does not
// spend it. It must stay well above the one-second holds that some tests let run out.
constexpr auto kReleaseBound = 10s;

// Each test gets its own temporary root, option file, lock file path and writer pool. The freeze
// runs on a thread of the test process, and writes on separate connections show whether the server
// is really blocked.
class FreezeMariadbTest : public testing::MariadbSuiteTest<FreezeMariadbTest> {
 public:
  static testing::MariadbTestServerOptions ServerOptions() {
    testing::MariadbTestServerOptions options;
    // One InnoDB table and two MyISAM tables, so that a MyISAM-only lock can be told from a global
    // one. The last table's name is we`ird: the backtick inside it is doubled, as it must be again
    // in the lock statement.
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
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // lines below would go on to use a server that may not have started.
    if (HasFatalFailure()) return;
    // The handle finds the server through the option file under the test's root.
    std::filesystem::create_directories(root_ + "/etc");
    std::filesystem::create_directories(root_ + "/work");
    std::ofstream(root_ + "/etc/my.cnf") << "[client]\nuser=root\nsocket=" << server_->SocketPath()
                                         << "\n[mysqld]\ndatadir=" << server_->DataDir()
                                         << "\nsocket=" << server_->SocketPath() << "\n";
    // Paths in config_ are relative to the root and are read through root_fs_. The lock_ path is
    // the same file spelled in full, for use with fs_, so the two spellings must be changed
    // together.
    root_fs_ = std::make_unique<base::BasePathFileSystem>(root_);
    lock_ = root_ + "/work/freeze_mysql.lock";
    config_.WorkDir = "/work";
    config_.FreezeLockFile = "/work/freeze_mysql.lock";
    config_.SnapTimeout = 60;
    // The writer has sessions of its own. A session that itself holds a global read lock gets an
    // error on a write instead of waiting, so writing through the freeze's handle would prove
    // nothing.
    auto writer = SqlPool::Open(SqlParams{"root", "", "", "", server_->SocketPath()});
    ASSERT_TRUE(writer.ok());
    writer_ = std::move(*writer);
  }
  void TearDown() override {
    (void)HandlePreviousLockFile(fs_, lock_);
    // The pointer is null when SetUp stopped before the pool was opened.
    if (writer_) (void)writer_->Close();
  }

  // A failure is recorded here but does not stop the test; the caller gets null and has to assert
  // on it before use.
  std::unique_ptr<DbConfig> NewHandle() {
    auto db = NewDB(*root_fs_, "", nullptr);
    EXPECT_TRUE(db.ok()) << db.error().Message();
    return db.ok() ? std::move(*db) : nullptr;
  }

  // Starts an INSERT on its own connection; the future says when it has finished.
  std::future<base::Error> Write(const std::string& table) {
    // The table name is copied because the thread runs on after this call returns. The future's
    // destructor waits for the thread, so the 30 s limit also bounds how long a test that stops
    // early can hang on a blocked INSERT.
    return std::async(std::launch::async, [this, table] {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
      return writer_->Exec(ctx, "INSERT INTO shop." + table + " VALUES (1)").error();
    });
  }
  // Leaves the future intact, so the same write can be handed to Finishes afterwards.
  static bool Waits(std::future<base::Error>& write) {
    return write.wait_for(kBlockedFor) == std::future_status::timeout;
  }
  // Takes the result out of the future when the write is ready, so it can be called just once for
  // a write that finished.
  static bool Finishes(std::future<base::Error>& write) {
    if (write.wait_for(kReleaseBound) != std::future_status::ready) return false;
    const base::Error err = write.get();
    EXPECT_FALSE(err) << err.Message();
    return !err;
  }
  bool LockFileHeld() { return ReadFreezeLockFile(fs_, lock_).ok(); }

  // Runs the freeze on a thread; returns once the lock file exists (or the freeze ended).
  std::future<base::Error> StartFreeze(DbConfig& db, const base::ContextPtr& ctx) {
    // The handle is captured by reference and must outlive the returned future; the context
    // pointer is copied.
    auto done = std::async(std::launch::async, [&db, ctx, this] {
      return FreezeDatabase(db, ctx, config_, *root_fs_);
    });
    // The 5 ms wait is both the polling pause and the way out: a freeze that fails before writing
    // its lock file makes the future ready, where a plain wait for the file would loop for ever.
    // Callers therefore still check which of the two happened.
    while (!LockFileHeld() && done.wait_for(5ms) == std::future_status::timeout) {
    }
    return done;
  }

  base::OsFileSystem fs_;
  // Must stay declared before root_, which is initialised from its path.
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
  // The freeze runs on a thread here, so the process recorded in the lock file is the test itself.
  EXPECT_EQ(*ReadFreezeLockFile(fs_, lock_), ::getpid());

  auto write = Write("orders");
  EXPECT_TRUE(Waits(write));
  // Has to come before freeze.get(): the freeze returns only when its hold ends, so the other
  // order would sit out the 60 s snapshot time-out.
  release();
  // A hold ended by cancelling the context counts as success, unlike a cancel that arrives while
  // the lock is still being taken.
  EXPECT_FALSE(freeze.get());
  EXPECT_TRUE(Finishes(write));
  EXPECT_FALSE(std::filesystem::exists(lock_));
  EXPECT_THAT(log.Text(), HasSubstr("Executing locking query: BACKUP STAGE BLOCK_COMMIT"));
  EXPECT_THAT(log.Text(), HasSubstr("Received a signal, proceeding to unlock"));
  EXPECT_THAT(log.Text(), HasSubstr("Executing unlocking query: BACKUP STAGE END"));
  db->Close();
}

TEST_F(FreezeMariadbTest, FlushTablesPathForOlderServersBlocksWritesToo) {
  // One version with the MariaDB suffix and one without; both must lead to the FLUSH TABLES
  // statements, although the server underneath is the same.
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
    // The two blanks are part of the expected text: the table list that stands there in the
    // MyISAM-only case is empty here.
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
  // Runs while the hold is still on, so its success shows that the InnoDB table was left out of
  // the lock.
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
  // The hold must outlast the 700 ms for which Waits watches the write, and one second leaves
  // about 300 ms to spare. A longer kBlockedFor would need a longer hold here.
  config_.SnapTimeout = 1;
  // The background context is never cancelled, so the timer is what ends this hold.
  auto freeze = StartFreeze(*db, base::Context::Background());
  auto write = Write("orders");
  EXPECT_TRUE(Waits(write));
  EXPECT_TRUE(Finishes(write));  // the hold ends by itself
  EXPECT_FALSE(freeze.get());
  EXPECT_THAT(log.Text(), HasSubstr("Timer expired after 1 seconds, proceeding to unlock"));
  db->Close();

  ThawConfig thaw;
  // The thaw is given fs_, not root_fs_, so its paths carry the root in full.
  thaw.WorkDir = root_ + "/work";
  thaw.MetaOutputDir = root_;
  thaw.EventLogPath = root_ + "/events.log";
  ovra::LoggerCbk factory = [](base::FileSystem& fs, const std::string& path) {
    return ovra::NewEventLogger(fs, "Velmora Quill Agent", &kVersion, "CPANEL", "110.0", path);
  };
  // The hold is already over when the thaw runs. It has to report that as an error, since a backup
  // taken after the release was not protected, and must not pass it off as having nothing to do.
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
  // The blocker keeps its stage for longer than this, so the deadline is sure to strike while the
  // freeze is still waiting for its lock.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 500ms);
  base::Error err = FreezeDatabase(*db, ctx, config_, *root_fs_);
  EXPECT_TRUE(base::Is(err, base::kDeadlineExceeded)) << err.Message();
  EXPECT_FALSE(std::filesystem::exists(lock_));
  ASSERT_TRUE((*blocker)->Exec(base::Context::Background(), "BACKUP STAGE END").ok());
  (void)(*blocker)->Close();
  // The blocker is gone by now, so a write that finishes shows that the abandoned attempt left no
  // lock behind.
  auto write = Write("orders");
  EXPECT_TRUE(Finishes(write));
  db->Close();
}

// Repeats the checks with the hold in a separate process. The child is steered through environment
// variables, which it inherits, so they must be set before it is started.
class FreezeChildMariadbTest : public FreezeMariadbTest {
 protected:
  void SetUp() override {
    FreezeMariadbTest::SetUp();
    ::setenv("TARVO_TEST_FREEZE_CHILD", "agent", 1);
    ::setenv("TARVO_TEST_ROOT", root_.c_str(), 1);
    settings_ = FreezeChildSettings{root_ + "/work", lock_, 20, {}};
    thaw_.WorkDir = root_ + "/work";
    thaw_.MetaOutputDir = root_;
    thaw_.EventLogPath = root_ + "/events.log";
  }
  // The environment is shared by the whole test process, so a snapshot time-out set by one test
  // would otherwise reach the children of later ones.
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
  ASSERT_FALSE(StartDatabaseFreezeProcess(fs_, settings_)) << log.Text();
  // Read without polling: a start that returns no error means that the lock file is already in
  // place.
  const pid_t child = *ReadFreezeLockFile(fs_, lock_);
  EXPECT_TRUE(IsFreezeChild(fs_, child));
  auto write = Write("orders");
  EXPECT_TRUE(Waits(write));

  EXPECT_FALSE(RunThaw(fs_, factory_, thaw_)) << log.Text();
  EXPECT_TRUE(Finishes(write));
  EXPECT_FALSE(std::filesystem::exists(lock_));
  // The thaw is nested in the cleanup, so its two events must fall between the cleanup's own.
  EXPECT_THAT(Events(),
              ::testing::ElementsAre("backup_cleanup started", "backup_database_thaw started",
                                     "backup_database_thaw completed", "backup_cleanup completed"));
}

TEST_F(FreezeChildMariadbTest, ChildHoldRunningOutMakesThawFail) {
  ::setenv("TARVO_TEST_SNAPSHOT_TIMEOUT", "1", 1);
  base::testing::LogCapture log;
  ASSERT_FALSE(StartDatabaseFreezeProcess(fs_, settings_)) << log.Text();
  // There is no check that the write waits, because part of the one-second hold may have passed
  // before the start returned.
  auto write = Write("orders");
  EXPECT_TRUE(Finishes(write));  // released on the snapshot time-out
  // The server can let the write through before the child has removed its lock file, so the thaw
  // waits for the file to go, for at most 500 x 10 ms = 5 s.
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
  // The child is stuck behind the blocker's stage, so this one-second limit runs out before it can
  // lock.
  settings_.freeze_timeout_sec = 1;
  EXPECT_EQ(StartDatabaseFreezeProcess(fs_, settings_).Message(), "signal: killed");
  EXPECT_FALSE(std::filesystem::exists(lock_));
  ASSERT_TRUE((*blocker)->Exec(base::Context::Background(), "BACKUP STAGE END").ok());
  (void)(*blocker)->Close();
  auto write = Write("orders");
  EXPECT_TRUE(Finishes(write));
}

TEST_F(FreezeChildMariadbTest, ChildThatCannotReachTheServerFailsTheAttempt) {
  // Replaces the option file from SetUp with one naming a socket that does not exist. The
  // temporary stream closes at the end of the statement, so the child reads a complete file.
  std::ofstream(root_ + "/etc/my.cnf")
      << "[client]\nuser=root\nsocket=" << root_ << "/nowhere.sock\n[mysqld]\ndatadir=" << root_
      << "\nsocket=" << root_ << "/nowhere.sock\n";
  base::testing::LogCapture log;
  // The returned error carries just the exit status; the reason reaches the log through the
  // child's STDERR.
  EXPECT_EQ(StartDatabaseFreezeProcess(fs_, settings_).Message(), "exit status 1");
  EXPECT_THAT(log.Text(), HasSubstr("The child freeze process completed with STDERR output: "));
  EXPECT_THAT(log.Text(), HasSubstr("forming connection failed: "));
}

}  // namespace
}  // namespace agent::core
