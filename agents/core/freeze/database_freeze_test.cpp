/*
 * Checks the lock plans as statement text, and the hold against a recording connection with real
 * files in a temporary directory, so no database server is needed. HoldDatabaseFreeze blocks, so
 * tests of a lasting hold run it on their own thread while a helper thread spins until the lock
 * file exists, then releases the hold, drops the session or closes the parent's pipe. The file's
 * appearance is thus the signal that locking is done. Once the hold returns, the tests compare the
 * statements sent, the lock file's absence and the expiry marker.
 */
#include "agents/core/freeze/database_freeze.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "agents/base/testing/temp_dir.h"
#include "agents/core/freeze/freeze_lock_file.h"
#include "agents/core/freeze/freeze_parent_link.h"

namespace agent::core {
namespace {

using ::testing::ElementsAre;

// Records statements; fails the statement named in fail_on; sees whether the lock file exists
// when each statement runs.
class FakeConnection : public FreezeConnection {
 public:
  // Records before it looks at the context, so a statement refused because the context had ended
  // still shows up in `executed`.
  base::Error Exec(const base::ContextPtr& ctx, const std::string& sql) override {
    executed.push_back(sql);
    exec_ctx_done.push_back(ctx->Done());
    lock_file_present.push_back(!lock_file.empty() && std::filesystem::exists(lock_file));
    if (ctx->Err()) return ctx->Err();
    if (sql == fail_on) return base::NewError("Lock wait timeout exceeded");
    return base::Error();
  }
  base::Result<std::vector<std::vector<std::string>>> QueryText(const base::ContextPtr&,
                                                                const std::string& sql) override {
    queries.push_back(sql);
    return rows;
  }
  base::Error Lost() override {
    std::lock_guard lock(mu);
    return lost;
  }
  // Called from a helper thread while the hold polls Lost on the test's thread, hence the mutex.
  void Lose(base::Error why) {
    std::lock_guard lock(mu);
    lost = std::move(why);
  }

  std::string lock_file;
  std::string fail_on;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> executed;
  std::vector<bool> exec_ctx_done;
  std::vector<bool> lock_file_present;
  std::vector<std::string> queries;
  // Guards `lost` alone. The recording vectors are filled by the thread that runs the hold and
  // read after it returns.
  std::mutex mu;
  base::Error lost;
};

// The stage plan needs no table list, so the MyISAM query must not be sent even when only_myisam
// is set.
TEST(LockPlan, BackupStageWinsEvenForMyIsamOnly) {
  FakeConnection conn;
  auto plan = BuildLockPlan(conn, /*backup_stage=*/true, /*only_myisam=*/true);
  ASSERT_TRUE(plan.ok());
  EXPECT_THAT(plan->locking, ElementsAre("BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT"));
  EXPECT_EQ(plan->unlocking, "BACKUP STAGE END");
  EXPECT_TRUE(conn.queries.empty());
}

TEST(LockPlan, FlushTablesCoversAllTablesWithAnEmptyList) {
  for (bool only_myisam : {false, true}) {
    SCOPED_TRACE(only_myisam);
    FakeConnection conn;  // no MyISAM tables
    auto plan = BuildLockPlan(conn, false, only_myisam);
    ASSERT_TRUE(plan.ok());
    // The empty list sits between two spaces, which gives the double space in the last statement;
    // without table names the server applies FLUSH TABLES to all tables.
    EXPECT_THAT(plan->locking,
                ElementsAre("FLUSH TABLES ", "FLUSH TABLES ", "FLUSH TABLES  WITH READ LOCK"));
    EXPECT_EQ(plan->unlocking, "UNLOCK TABLES");
    EXPECT_EQ(conn.queries.size(), only_myisam ? 1u : 0u);
  }
}

TEST(LockPlan, MyIsamTablesAreQuotedAndJoined) {
  FakeConnection conn;
  conn.rows = {{"shop", "orders"}, {"we`ird", "t`x`"}};
  auto plan = BuildLockPlan(conn, false, true);
  ASSERT_TRUE(plan.ok());
  EXPECT_THAT(conn.queries, ElementsAre(std::string(kMyIsamTablesQuery)));
  // Each backtick in a name is doubled before the name is wrapped: t`x` becomes t``x``, then
  // `t``x```, where the last of the three closing backticks is the wrapper.
  const std::string list = "`shop`.`orders`,`we``ird`.`t``x```";
  EXPECT_THAT(plan->locking, ElementsAre("FLUSH TABLES " + list, "FLUSH TABLES " + list,
                                         "FLUSH TABLES " + list + " WITH READ LOCK"));
}

class HoldTest : public ::testing::Test {
 protected:
  // The snapshot time-out stays 0 here, which releases at once, so a test whose hold must last
  // sets its own.
  void SetUp() override {
    hold_.lock_file = dir_ + "/freeze_mysql.lock";
    hold_.pid = 4711;
    conn_.lock_file = hold_.lock_file;
  }

  const LockPlan plan_{{"BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT"}, "BACKUP STAGE END"};
  base::OsFileSystem fs_;
  base::testing::TempDir tmp_;
  // Initialised from `tmp_`, so it must stay declared after it.
  std::string dir_ = tmp_.path();
  FreezeHold hold_;
  FakeConnection conn_;
};

TEST_F(HoldTest, ReleaseRequestUnlocksOnAFreshContextAndRemovesTheLockFile) {
  hold_.snapshot_timeout_sec = 60;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread releaser([&, cancel = cancel] {
    while (!std::filesystem::exists(hold_.lock_file)) std::this_thread::yield();
    // Read the moment the name exists, so the pid has to be in the file by the time it becomes
    // visible.
    EXPECT_EQ(*ReadFreezeLockFile(fs_, hold_.lock_file), 4711);
    cancel();
  });
  EXPECT_FALSE(HoldDatabaseFreeze(ctx, conn_, plan_, fs_, hold_));
  releaser.join();
  EXPECT_THAT(conn_.executed,
              ElementsAre("BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT", "BACKUP STAGE END"));
  // Absent during both locking statements and still present during the unlock: the file is written
  // after the lock is taken and removed after the unlock.
  EXPECT_THAT(conn_.lock_file_present, ElementsAre(false, false, true));
  // The third false is the point: `ctx` was already cancelled when the unlock ran, so the unlock
  // must have been given another context.
  EXPECT_THAT(conn_.exec_ctx_done, ElementsAre(false, false, false));
  EXPECT_FALSE(std::filesystem::exists(hold_.lock_file));
  EXPECT_FALSE(std::filesystem::exists(ExpiredMarkerPath(hold_.lock_file)));
}

TEST_F(HoldTest, TimeOutReleasesAndLeavesTheExpiryMarker) {
  // Both values must release at once. The background context never ends, so the time-out alone can
  // end these holds.
  for (std::int64_t timeout : {0, -5}) {
    SCOPED_TRACE(timeout);
    hold_.snapshot_timeout_sec = timeout;
    conn_.executed.clear();
    EXPECT_FALSE(HoldDatabaseFreeze(base::Context::Background(), conn_, plan_, fs_, hold_));
    EXPECT_EQ(conn_.executed.back(), "BACKUP STAGE END");
    EXPECT_FALSE(std::filesystem::exists(hold_.lock_file));
    auto expiry = ReadHoldExpiry(fs_, hold_.lock_file);
    ASSERT_TRUE(expiry.ok());
    EXPECT_EQ(expiry->pid, 4711);
    EXPECT_EQ(expiry->why, "released the database on its snapshot time-out before thaw");
    // Removed so that the next pass cannot read this pass's marker as its own.
    std::filesystem::remove(ExpiredMarkerPath(hold_.lock_file));
  }
}

// Whatever ends a hold before a release request, or spoils its release, leaves the marker with
// the reason thaw will report.
TEST_F(HoldTest, HoldsThatEndBadlyLeaveTheMarkerWithTheirReason) {
  struct Case {
    const char* label;
    std::string fail_on;
    bool lose_session;
    std::vector<std::string> executed;
    std::string why;
  };
  // A lost session gets no unlock statement, since its lock ended with it. In the second case the
  // release request does arrive, but the failing unlock still spoils the hold. Each reason is a
  // fixed phrase followed by the connection's error text.
  const Case cases[] = {
      {"session lost",
       "",
       true,
       {"BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT"},
       "lost its database session before thaw: Error 2013 (HY000): Lost connection"},
      {"unlock failed",
       "BACKUP STAGE END",
       false,
       {"BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT", "BACKUP STAGE END"},
       "could not release the database: Lock wait timeout exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeConnection conn;
    conn.fail_on = c.fail_on;
    // Long enough that the time-out does not end the hold before the helper thread acts.
    hold_.snapshot_timeout_sec = 60;
    auto [ctx, release] = base::WithCancel(base::Context::Background());
    std::thread ender([&, release = release] {
      while (!std::filesystem::exists(hold_.lock_file)) std::this_thread::yield();
      if (c.lose_session) {
        conn.Lose(base::NewError("Error 2013 (HY000): Lost connection"));
      } else {
        release();
      }
    });
    // No error comes back even from these holds: the marker, not the return value, carries the bad
    // ending.
    EXPECT_FALSE(HoldDatabaseFreeze(ctx, conn, plan_, fs_, hold_));
    ender.join();
    EXPECT_EQ(conn.executed, c.executed);
    EXPECT_FALSE(std::filesystem::exists(hold_.lock_file));
    auto expiry = ReadHoldExpiry(fs_, hold_.lock_file);
    ASSERT_TRUE(expiry.ok()) << expiry.error().Message();
    EXPECT_EQ(expiry->pid, 4711);
    EXPECT_EQ(expiry->why, c.why);
    std::filesystem::remove(ExpiredMarkerPath(hold_.lock_file));
  }
}

// The parent confirms on the child's standard input once it has seen the lock file; a hold it
// never confirmed is released at once when it goes, one it confirmed outlives it.
TEST_F(HoldTest, OnlyAConfirmedHoldOutlivesItsParent) {
  for (const bool confirm : {false, true}) {
    SCOPED_TRACE(confirm);
    int fds[2];
    // The pipe plays the child's standard input: the link watches the read end, and closing the
    // write end is how the parent's departure shows.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto [request, release] = base::WithCancel(base::Context::Background());
    auto link = FreezeParentLink::Watch(request, fds[0]);
    FakeConnection conn;
    hold_.snapshot_timeout_sec = 60;
    hold_.parent = link.get();
    std::thread parent([&, release = release] {
      while (!std::filesystem::exists(hold_.lock_file)) std::this_thread::yield();
      if (confirm) {
        // The byte must go in before the close, or the link would see only the parent's end.
        EXPECT_EQ(::write(fds[1], &kHoldConfirmedByte, 1), 1);
      }
      ::close(fds[1]);
      if (!confirm) return;
      // Four intervals of 50 ms, 200 ms in all, give the hold time to react to the closed pipe if
      // it were going to.
      std::this_thread::sleep_for(4 * kHoldWatchInterval);
      EXPECT_TRUE(std::filesystem::exists(hold_.lock_file));  // still held, parent gone
      release();
    });
    // The hold runs under the link's context, not `request`, so that both a release request and
    // the parent's departure can reach it.
    base::Error err = HoldDatabaseFreeze(link->Context(), conn, plan_, fs_, hold_);
    parent.join();
    ::close(fds[0]);
    // The confirmed hold ends on the release request and succeeds; the unconfirmed one reports the
    // missing parent through its error, so neither leaves a marker.
    if (confirm) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(base::Is(err, kFreezeParentGone)) << err.Message();
    }
    EXPECT_EQ(conn.executed.back(), "BACKUP STAGE END");
    EXPECT_FALSE(std::filesystem::exists(hold_.lock_file));
    EXPECT_FALSE(std::filesystem::exists(ExpiredMarkerPath(hold_.lock_file)));
  }
}

TEST_F(HoldTest, FailedOrCancelledLockingWritesNoLockFileAndSendsNoUnlock) {
  conn_.fail_on = "BACKUP STAGE BLOCK_COMMIT";
  base::Error err = HoldDatabaseFreeze(base::Context::Background(), conn_, plan_, fs_, hold_);
  EXPECT_EQ(err.Message(), "Lock wait timeout exceeded");
  // Locking stops at the first failed statement, and no BACKUP STAGE END follows.
  EXPECT_THAT(conn_.executed, ElementsAre("BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT"));

  conn_.executed.clear();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  err = HoldDatabaseFreeze(ctx, conn_, plan_, fs_, hold_);
  EXPECT_TRUE(base::Is(err, base::kCanceled));
  // The fake records the first statement before refusing it for the ended context; the second is
  // not tried.
  EXPECT_THAT(conn_.executed, ElementsAre("BACKUP STAGE START"));
  EXPECT_FALSE(std::filesystem::exists(hold_.lock_file));
}

TEST_F(HoldTest, UnwritableLockFileFailsBeforeTheHold) {
  // The parent directory does not exist, so creating the file fails with a not-exist error.
  hold_.lock_file = dir_ + "/missing/freeze_mysql.lock";
  base::Error err = HoldDatabaseFreeze(base::Context::Background(), conn_, plan_, fs_, hold_);
  EXPECT_TRUE(base::Is(err, base::kNotExist)) << err.Message();
  // Both locking statements ran, which shows that the file is attempted only once the lock is
  // held.
  EXPECT_THAT(conn_.executed, ElementsAre("BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT"));
}

}  // namespace
}  // namespace agent::core
