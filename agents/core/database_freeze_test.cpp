/*
 * Tests the freeze protocol without a server: a fake connection records the statements, while the
 * lock file and the expiry marker are real files in a temporary directory. The plan tests compare
 * the generated SQL. The hold tests run the whole sequence and then check statement order, the
 * context used, and which files are left behind.
 */
#include "agents/core/database_freeze.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "agents/base/testing/temp_dir.h"
#include "agents/core/freeze_lock_file.h"

namespace agent::core {
namespace {

using ::testing::ElementsAre;

// Records statements; fails the statement named in fail_on; sees whether the lock file exists
// when each statement runs.
class FakeConnection : public FreezeConnection {
 public:
  // Records before it can fail, so a rejected statement still shows in `executed`. The three lists
  // grow by one entry per call, and the same index in each describes the same statement.
  base::Error Exec(const base::ContextPtr& ctx, const std::string& sql) override {
    executed.push_back(sql);
    exec_ctx_done.push_back(ctx->Done());
    // With `lock_file` left empty, as in the plan tests, the file counts as absent.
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

  std::string lock_file;
  // Compared with the full statement text; left empty, it makes none of the plans' statements
  // fail.
  std::string fail_on;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> executed;
  std::vector<bool> exec_ctx_done;
  std::vector<bool> lock_file_present;
  std::vector<std::string> queries;
};

TEST(LockPlan, BackupStageWinsEvenForMyIsamOnly) {
  FakeConnection conn;
  auto plan = BuildLockPlan(conn, /*backup_stage=*/true, /*only_myisam=*/true);
  ASSERT_TRUE(plan.ok());
  EXPECT_THAT(plan->locking, ElementsAre("BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT"));
  EXPECT_EQ(plan->unlocking, "BACKUP STAGE END");
  // No query was sent, so the backup-stage choice is made before the MyISAM flag is looked at.
  EXPECT_TRUE(conn.queries.empty());
}

TEST(LockPlan, FlushTablesCoversAllTablesWithAnEmptyList) {
  // Both passes must give the same SQL; they differ only in the table query, sent once when
  // `only_myisam` is set.
  for (bool only_myisam : {false, true}) {
    SCOPED_TRACE(only_myisam);
    FakeConnection conn;  // no MyISAM tables
    auto plan = BuildLockPlan(conn, false, only_myisam);
    ASSERT_TRUE(plan.ok());
    EXPECT_THAT(plan->locking,
                ElementsAre("FLUSH TABLES ", "FLUSH TABLES ", "FLUSH TABLES  WITH READ LOCK"));
    EXPECT_EQ(plan->unlocking, "UNLOCK TABLES");
    EXPECT_EQ(conn.queries.size(), only_myisam ? 1u : 0u);
  }
}

TEST(LockPlan, MyIsamTablesAreQuotedAndJoined) {
  FakeConnection conn;
  // Backticks inside a name are doubled before it is wrapped: t`x` becomes t``x``, then `t``x```.
  conn.rows = {{"shop", "orders"}, {"we`ird", "t`x`"}};
  auto plan = BuildLockPlan(conn, false, true);
  ASSERT_TRUE(plan.ok());
  EXPECT_THAT(conn.queries, ElementsAre(std::string(kMyIsamTablesQuery)));
  const std::string list = "`shop`.`orders`,`we``ird`.`t``x```";
  EXPECT_THAT(plan->locking, ElementsAre("FLUSH TABLES " + list, "FLUSH TABLES " + list,
                                         "FLUSH TABLES " + list + " WITH READ LOCK"));
}

class HoldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hold_.lock_file = dir_ + "/freeze_mysql.lock";
    hold_.pid = 4711;
    conn_.lock_file = hold_.lock_file;
  }

  const LockPlan plan_{{"BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT"}, "BACKUP STAGE END"};
  base::OsFileSystem fs_;
  base::testing::TempDir tmp_;
  // Must stay declared after `tmp_`, because members are initialised in declaration order and this
  // one reads its path.
  std::string dir_ = tmp_.path();
  FreezeHold hold_;
  FakeConnection conn_;
};

TEST_F(HoldTest, ReleaseRequestUnlocksOnAFreshContextAndRemovesTheLockFile) {
  // Only an upper bound: a release that went unnoticed would hold for a minute and then leave the
  // marker that the last check rules out.
  hold_.snapshot_timeout_sec = 60;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The init-capture makes a real variable of `cancel`; before C++20 a lambda cannot capture a
  // structured binding.
  std::thread releaser([&, cancel = cancel] {
    while (!std::filesystem::exists(hold_.lock_file)) std::this_thread::yield();
    // Read before cancelling, because the hold removes the file once it is released.
    EXPECT_EQ(*ReadFreezeLockFile(fs_, hold_.lock_file), 4711);
    cancel();
  });
  EXPECT_FALSE(HoldDatabaseFreeze(ctx, conn_, plan_, fs_, hold_));
  releaser.join();
  EXPECT_THAT(conn_.executed,
              ElementsAre("BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT", "BACKUP STAGE END"));
  // The file is written after both locking statements and is still there while the unlock runs.
  EXPECT_THAT(conn_.lock_file_present, ElementsAre(false, false, true));
  // `ctx` is already cancelled when the unlock is sent, so the last false proves that another
  // context was used.
  EXPECT_THAT(conn_.exec_ctx_done, ElementsAre(false, false, false));
  EXPECT_FALSE(std::filesystem::exists(hold_.lock_file));
  EXPECT_FALSE(std::filesystem::exists(ExpiredMarkerPath(hold_.lock_file)));
}

TEST_F(HoldTest, TimeOutReleasesAndLeavesTheExpiryMarker) {
  // Both values clamp to 0, which skips the wait and counts as an expiry, so the test need not
  // sleep.
  for (std::int64_t timeout : {0, -5}) {
    SCOPED_TRACE(timeout);
    hold_.snapshot_timeout_sec = timeout;
    conn_.executed.clear();
    EXPECT_FALSE(HoldDatabaseFreeze(base::Context::Background(), conn_, plan_, fs_, hold_));
    EXPECT_EQ(conn_.executed.back(), "BACKUP STAGE END");
    EXPECT_FALSE(std::filesystem::exists(hold_.lock_file));
    EXPECT_EQ(*ReadFreezeLockFile(fs_, ExpiredMarkerPath(hold_.lock_file)), 4711);
    // Cleared so that the second pass can only find a marker it wrote itself.
    std::filesystem::remove(ExpiredMarkerPath(hold_.lock_file));
  }
}

// A locking failure returns at once: no later statement, no unlock and no lock file. The first
// half fails the second statement, the second half starts with a cancelled context.
TEST_F(HoldTest, FailedOrCancelledLockingWritesNoLockFileAndSendsNoUnlock) {
  conn_.fail_on = "BACKUP STAGE BLOCK_COMMIT";
  base::Error err = HoldDatabaseFreeze(base::Context::Background(), conn_, plan_, fs_, hold_);
  EXPECT_EQ(err.Message(), "Lock wait timeout exceeded");
  EXPECT_THAT(conn_.executed, ElementsAre("BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT"));

  conn_.executed.clear();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  err = HoldDatabaseFreeze(ctx, conn_, plan_, fs_, hold_);
  EXPECT_TRUE(base::Is(err, base::kCanceled));
  // `fail_on` is still set but is not reached, since the first statement already returns the
  // context's error.
  EXPECT_THAT(conn_.executed, ElementsAre("BACKUP STAGE START"));
  EXPECT_FALSE(std::filesystem::exists(hold_.lock_file));
}

TEST_F(HoldTest, UnwritableLockFileFailsBeforeTheHold) {
  // The parent directory does not exist, so writing the file fails after both locking statements
  // succeeded. No unlock follows; the lock ends with the session.
  hold_.lock_file = dir_ + "/missing/freeze_mysql.lock";
  base::Error err = HoldDatabaseFreeze(base::Context::Background(), conn_, plan_, fs_, hold_);
  EXPECT_TRUE(base::Is(err, base::kNotExist)) << err.Message();
  EXPECT_THAT(conn_.executed, ElementsAre("BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT"));
}

}  // namespace
}  // namespace agent::core
