// A restore's result through a power cut of the host right after it reports success (its tables'
// rows, and every object of a database of every kind): the host's data directory on a file system
// of its own, cut back to what its device held at that moment;
// the sync of that file system before each checkpoint wait; a table that a power cut left with a
// dictionary and a file that disagree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "agents/base/scope_exit.h"
#include "agents/dbserver/internal/durable_restore.h"
#include "agents/dbserver/internal/innodb_checkpoint.h"
#include "agents/dbserver/internal/statements.h"
#include "agents/dbserver/restore_key.h"
#include "agents/dbserver/testing/fingerprinted_database.h"
#include "agents/dbserver/testing/recovery_test_fixture.h"

namespace agent::dbserver {
namespace {

using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

// inno of the backup, 20,000 rows, restored into inno_live of the host.
class InnoRestoreTest : public testing::RecoveryServersTest {
 protected:
  void SetUp() override {
    RecoveryServersTest::SetUp();
    if (HasFatalFailure()) return;
    core::SqlPool& backup = servers_->BackupPool();
    Exec(backup, "DROP DATABASE IF EXISTS inno");
    Exec(backup, "CREATE DATABASE inno");
    Exec(backup, "CREATE TABLE inno.t (id INT PRIMARY KEY, v CHAR(32)) ENGINE=InnoDB");
    Exec(backup, "INSERT INTO inno.t SELECT seq, MD5(seq) FROM inno.seq_1_to_20000");
  }
  void TearDown() override {
    if (servers_ != nullptr) Exec(servers_->BackupPool(), "DROP DATABASE IF EXISTS inno");
  }
  static core::SqlPool& Host() { return servers_->HostPool(); }
  static void MakeLive() {
    Exec(Host(), "DROP DATABASE IF EXISTS inno_live");
    Exec(Host(), "CREATE DATABASE inno_live");
    Exec(Host(), "CREATE TABLE inno_live.t (id INT PRIMARY KEY, v CHAR(32)) ENGINE=InnoDB");
    Exec(Host(), "INSERT INTO inno_live.t SELECT seq, 'live' FROM inno_live.seq_1_to_500");
  }
  // Both phases of inno into inno_live, the InnoDB table by its file.
  static base::Error Restore() { return RestoreBesideLive("inno", "inno_live"); }
  // inno_live's table t as a power cut that kept a swap in InnoDB's dictionary but lost its
  // file renames leaves it: in its file's place another table's file (of inno_side, 700 rows),
  // or none (`file_left`). The server refuses it, and it cannot be moved aside.
  static void MakeLiveRefused(bool file_left) {
    MakeLive();
    Exec(Host(), "DROP DATABASE IF EXISTS inno_side");
    Exec(Host(), "CREATE DATABASE inno_side");
    Exec(Host(), "CREATE TABLE inno_side.t (id INT PRIMARY KEY, v CHAR(32)) ENGINE=InnoDB");
    Exec(Host(), "INSERT INTO inno_side.t SELECT seq, 'side' FROM inno_side.seq_1_to_700");
    {
      auto conn = Host().Conn(nullptr);
      ASSERT_TRUE(conn.ok()) << conn.error().Message();
      // Nothing of either table left for the redo log to replay at the restart.
      ASSERT_FALSE(internal::WaitForCheckpoint(**conn, std::chrono::minutes(1)));
    }
    ASSERT_FALSE(servers_->KillHost());
    const std::string live = servers_->host_data_dir() + "/inno_live/t.ibd";
    if (file_left) {
      std::ifstream from(servers_->host_data_dir() + "/inno_side/t.ibd", std::ios::binary);
      std::ofstream to(live, std::ios::binary | std::ios::trunc);
      to << from.rdbuf();
      ASSERT_TRUE(from.good() && to.good());
    } else {
      ASSERT_EQ(::unlink(live.c_str()), 0);
    }
    ASSERT_EQ(servers_->RestartHost(), "");
    auto refused = Host().Exec(nullptr, "SELECT COUNT(*) FROM inno_live.t");
    ASSERT_FALSE(refused.ok()) << "the server reads the table: nothing to repair";
    auto renamed = Host().Exec(nullptr, "RENAME TABLE inno_live.t TO inno_live.t_aside");
    ASSERT_FALSE(renamed.ok()) << "the table can be moved aside: nothing to repair";
  }
  static void ExpectBackupRestored() {
    EXPECT_EQ(Checksum(Host(), "inno_live", "t"), Checksum(servers_->BackupPool(), "inno", "t"));
    EXPECT_EQ(Rows(Host(), "SELECT COUNT(*) FROM inno_live.t"), Lines{"20000"});
    EXPECT_EQ(Rows(Host(), "SHOW DATABASES LIKE '\\_tarvo\\_%'"), Lines{});
  }
};

// The durable step syncs the file system of the host's data directory after each step a later one
// relies on (the live database's way aside and back, the imports, the swap, the drops after it,
// the definitions) and at the end of the run, each time before the checkpoint that lets the
// server forget how to redo them.
TEST_F(InnoRestoreTest, TheDataDirectorysFileSystemIsSyncedBeforeEachCheckpoint) {
  MakeLive();
  struct stat host;
  ASSERT_EQ(::stat(servers_->host_data_dir().c_str(), &host), 0);
  Lines seen;
  internal::TEST_SetAfterSync([&](const std::string& dir) {
    struct stat st;
    EXPECT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_dev, host.st_dev) << dir;
    // Another session of the pool: the restore's own is in the middle of its work.
    // While the live database waits aside it has no table t.
    const bool there = Rows(Host(),
                            "SELECT 1 FROM information_schema.TABLES WHERE "
                            "TABLE_SCHEMA='inno_live' AND TABLE_NAME='t'") == Lines{"1"};
    const Lines rows = there ? Rows(Host(), "SELECT COUNT(*) FROM inno_live.t") : Lines{};
    seen.push_back((rows.empty() ? "no" : rows[0]) + " rows, " +
                   std::to_string(Rows(Host(), "SHOW DATABASES LIKE '\\_tarvo\\_%'").size()) +
                   " aside");
  });
  base::ScopeExit unhook([] { internal::TEST_SetAfterSync({}); });
  const base::Error err = Restore();
  ASSERT_FALSE(err) << err.Message();
  // Each step of the live database's way aside and back for the panel (the staging database, the
  // holding and keeping ones; their drops), the imports, the same way aside for the swap, the
  // swap, the holding database's drop, the definitions, the end.
  EXPECT_EQ(seen, (Lines{"500 rows, 3 aside", "no rows, 3 aside", "500 rows, 3 aside",
                         "500 rows, 2 aside", "500 rows, 2 aside", "500 rows, 1 aside",
                         "500 rows, 3 aside", "no rows, 3 aside", "20000 rows, 3 aside",
                         "20000 rows, 2 aside", "20000 rows, 0 aside", "20000 rows, 0 aside"}));
}

// The host's data directory on an image whose journal reaches it only when synced.
class PowerCutTest : public InnoRestoreTest {
 protected:
  static void SetUpTestSuite() {
    unavailable_ = testing::RecoveryServers::HostImageUnavailable();
    if (!unavailable_.empty()) return;
    testing::RecoveryServersOptions options;
    options.host_data_image = true;
    StartServers(options);
  }
  void SetUp() override {
    if (!unavailable_.empty()) GTEST_SKIP() << unavailable_;
    InnoRestoreTest::SetUp();
  }
  // The live database as on a host where it was made long before.
  static void MakeLiveDurable() {
    MakeLive();
    ASSERT_EQ(servers_->SyncHost(), "");
  }

  static inline std::string unavailable_;
};

// The swap's renames and the drops after it reach the device before the run reports success: cut
// at once after it, the host starts with the backup's table, readable, and restores again.
TEST_F(PowerCutTest, ARestoreReportedDoneSurvivesAPowerCutAtOnce) {
  ASSERT_TRUE(servers_->server().innodb_file_per_table);
  MakeLiveDurable();
  const base::Error err = Restore();
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(servers_->PowerCut(), "");
  ExpectBackupRestored();

  const base::Error again = Restore();
  ASSERT_FALSE(again) << again.Message();
  ExpectBackupRestored();
}

// Every object of a database restored and reported done, by each route, under its own name and
// another, is the backup's after a power cut at once.
TEST_F(PowerCutTest, EveryObjectOfARestoreReportedDoneSurvivesAPowerCutAtOnce) {
  core::SqlPool& backup = servers_->BackupPool();
  base::ScopeExit drop([&] {
    for (const std::string& sql : testing::DropFingerprintedDatabase()) {
      (void)backup.Exec(nullptr, sql);
    }
    for (const char* db : {"fingerprinted", "fingerprinted_r"}) {
      (void)Host().Exec(nullptr, std::string("DROP DATABASE IF EXISTS ") + db);
    }
  });
  Run(backup, testing::MakeFingerprintedDatabase());
  if (HasFatalFailure()) return;
  const Lines backup_print = Fingerprint(backup, testing::kFingerprintedDatabase);
  ASSERT_EQ(backup_print.size(), testing::kFingerprintedLines);
  for (const auto& [legacy, target] :
       {std::pair(false, "fingerprinted"), std::pair(true, "fingerprinted_r")}) {
    SCOPED_TRACE(std::string(target) + (legacy ? ", one dump" : ", each table's route"));
    // A live database of other rows, made long before.
    Run(Host(),
        {"DROP DATABASE IF EXISTS " + std::string(target), "CREATE DATABASE " + std::string(target),
         std::string("USE ") + target, "CREATE TABLE parent (id INT PRIMARY KEY) ENGINE=InnoDB",
         "INSERT INTO parent SELECT seq FROM seq_1_to_10"});
    ASSERT_EQ(servers_->SyncHost(), "");
    const base::Error err = RestoreBesideLive(testing::kFingerprintedDatabase, target, legacy);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(servers_->PowerCut(), "");
    ExpectSameFingerprint(Fingerprint(Host(), target), backup_print);
    EXPECT_EQ(Rows(Host(), "SHOW DATABASES LIKE '\\_tarvo\\_%'"), Lines{});
  }
}

// A power cut that kept a swap in InnoDB's dictionary but lost its file renames (a server that
// checkpointed before they reached the disk) leaves in the live table's place another table's
// file, or none: the server refuses the table, and every rename of it fails (errno 155). The next
// restore gets it back from the backup, and leaves what else the file system holds alone.
TEST_F(InnoRestoreTest, ATableWhoseDictionaryAndFileDisagreeComesBackFromTheBackup) {
  for (const bool file_left : {true, false}) {
    SCOPED_TRACE(file_left ? "another table's file" : "no file");
    MakeLiveRefused(file_left);
    if (HasFatalFailure()) return;

    const base::Error err = Restore();
    ASSERT_FALSE(err) << err.Message();
    ExpectBackupRestored();
    EXPECT_EQ(Rows(Host(), "SELECT COUNT(*), MIN(v), MAX(v) FROM inno_side.t"),
              Lines{"700|side|side"});
    Exec(Host(), "DROP DATABASE inno_side");
  }
}

// A restore that dropped such a table and then stopped before its swap says so: the live database
// is as it was but for that table, whose place the backup's copy was to take; the next restore
// brings it.
TEST_F(InnoRestoreTest, ARestoreStoppedAfterDroppingARefusedTableNamesIt) {
  MakeLiveRefused(false);
  if (HasFatalFailure()) return;
  // The staged copy loses its table just before the swap.
  const std::string before_swap =
      "DROP DATABASE IF EXISTS " + core::QuoteIdentifier(RestoreNames::LegacyOutgoing("inno_live"));
  internal::TEST_SetBeforeStatement([&](const std::string& sql) {
    if (sql != before_swap) return;
    for (const std::string& staging :
         Rows(Host(),
              "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE "
              "'\\_tarvo\\_stage\\_%'")) {
      Exec(Host(), "DROP TABLE " + core::QuoteIdentifier(staging) + ".t");
    }
  });
  base::ScopeExit unhook([] { internal::TEST_SetBeforeStatement({}); });
  const base::Error err = Restore();
  EXPECT_THAT(err.Message(),
              HasSubstr("database inno_live is as it was but for its table \"t\", which its "
                        "server could not read: it was dropped for the backup's copy to take its "
                        "place, and the next restore of inno_live brings it; putting the backup's "
                        "tables in its place failed: the staged copy lacks \"t\""));
  EXPECT_EQ(Rows(Host(), "SHOW TABLES FROM inno_live"), Lines{});
  internal::TEST_SetBeforeStatement({});

  const base::Error again = Restore();
  ASSERT_FALSE(again) << again.Message();
  ExpectBackupRestored();
  Exec(Host(), "DROP DATABASE inno_side");
}

// The same, the panel's re-creation failing: the live database comes back without the dropped
// table, and the run's error names it and that the next restore brings it, before the panel's.
TEST_F(InnoRestoreTest, APanelFailureAfterDroppingARefusedTableNamesIt) {
  MakeLiveRefused(false);
  if (HasFatalFailure()) return;
  auto staged = LoadDatabaseBesideLive(
      servers_->fs(), servers_->config(), servers_->server().innodb_file_per_table, "inno_live",
      "inno", [] { return base::NewError("create_database: no"); });
  ASSERT_FALSE(staged.ok());
  EXPECT_THAT(staged.error().Message(),
              HasSubstr("database inno_live is as it was but for its table \"t\", which its "
                        "server could not read: it was dropped for the backup's copy to take its "
                        "place, and the next restore of inno_live brings it; the panel's "
                        "re-creation of it failed: create_database: no"));
  EXPECT_EQ(Rows(Host(), "SHOW TABLES FROM inno_live"), Lines{});
  EXPECT_EQ(Rows(Host(), "SHOW DATABASES LIKE '\\_tarvo\\_%'"), Lines{});

  const base::Error again = Restore();
  ASSERT_FALSE(again) << again.Message();
  ExpectBackupRestored();
  Exec(Host(), "DROP DATABASE inno_side");
}

}  // namespace
}  // namespace agent::dbserver
