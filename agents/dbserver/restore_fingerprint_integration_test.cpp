// A database with tables of the dump and the file routes and a definition of every kind restored
// from the private server on a backup-root fixture into a host MariaDB server, by each route,
// under its own name and under another: what the host then holds is the backup's, object for
// object and row for row (testing/fingerprint.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/base/scope_exit.h"
#include "agents/base/testing/log_capture.h"
#include "agents/dbserver/internal/statements.h"
#include "agents/dbserver/restore_key.h"
#include "agents/dbserver/testing/fingerprinted_database.h"
#include "agents/dbserver/testing/recovery_test_fixture.h"

namespace agent::dbserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Lines = std::vector<std::string>;

class RestoreFingerprintTest : public testing::RecoveryServersTest {};

TEST_F(RestoreFingerprintTest, EveryRouteAndNameGivesBackTheBackupsDatabase) {
  core::SqlPool& backup = servers_->BackupPool();
  core::SqlPool& host = servers_->HostPool();
  base::ScopeExit drop([&] {
    for (const std::string& sql : testing::DropFingerprintedDatabase()) {
      (void)backup.Exec(nullptr, sql);
    }
    for (const char* db : {"fingerprinted", "fingerprinted_r"}) {
      (void)host.Exec(nullptr, std::string("DROP DATABASE IF EXISTS ") + db);
    }
  });
  Run(backup, testing::MakeFingerprintedDatabase());
  if (HasFatalFailure()) return;
  const Lines backup_print = Fingerprint(backup, "fingerprinted");
  ASSERT_EQ(backup_print.size(), testing::kFingerprintedLines);
  for (const bool legacy : {false, true}) {
    for (const char* target : {"fingerprinted", "fingerprinted_r"}) {
      SCOPED_TRACE(std::string(target) + (legacy ? ", one dump" : ", each table's route"));
      const base::Error err = RestoreBesideLive("fingerprinted", target, legacy);
      ASSERT_FALSE(err) << err.Message();
      ExpectSameFingerprint(Fingerprint(host, target), backup_print);
    }
  }
}

// A staged copy that lost a table on its way (here a sequence, dropped behind the restore's back
// just before the swap) never takes the live tables' place, by either route: the run fails, and
// the live database is as it was.
TEST_F(RestoreFingerprintTest, ACopyLackingATableOfTheBackupNeverTakesTheLiveOnesPlace) {
  core::SqlPool& backup = servers_->BackupPool();
  core::SqlPool& host = servers_->HostPool();
  base::ScopeExit drop([&] {
    (void)backup.Exec(nullptr, "DROP DATABASE IF EXISTS lacking");
    (void)host.Exec(nullptr, "DROP DATABASE IF EXISTS lacking");
  });
  Run(backup, {"CREATE DATABASE lacking", "USE lacking", "CREATE TABLE t (id INT PRIMARY KEY)",
               "INSERT INTO t SELECT seq FROM seq_1_to_10", "CREATE SEQUENCE counter"});
  Run(host, {"CREATE DATABASE lacking", "CREATE TABLE lacking.mine (id INT PRIMARY KEY)",
             "INSERT INTO lacking.mine VALUES (1)"});
  if (HasFatalFailure()) return;
  const Lines live = Fingerprint(host, "lacking");
  const std::string before_swap =
      "DROP DATABASE IF EXISTS " + core::QuoteIdentifier(RestoreNames::LegacyOutgoing("lacking"));
  internal::TEST_SetBeforeStatement([&](const std::string& sql) {
    if (sql != before_swap) return;
    for (const std::string& staging :
         Rows(host,
              "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE "
              "'\\_tarvo\\_stage\\_%'")) {
      Exec(host, "DROP SEQUENCE " + core::QuoteIdentifier(staging) + ".counter");
    }
  });
  base::ScopeExit unhook([] { internal::TEST_SetBeforeStatement({}); });
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "one dump" : "each table's route");
    const base::Error err = RestoreBesideLive("lacking", "lacking", legacy);
    EXPECT_THAT(err.Message(),
                HasSubstr("database lacking is as it was; putting the backup's tables "
                          "in its place failed: the staged copy lacks \"counter\" of "
                          "the backup's tables"));
    EXPECT_EQ(Fingerprint(host, "lacking"), live);
  }
}

// A transaction-precise versioned table's history names the backup server's transactions, which
// no dump carries: it comes back whole by file, with its current rows by dump (a warning names
// it); the whole database's dump still carries the history of a table versioned by time.
TEST_F(RestoreFingerprintTest, TransactionPreciseHistoryComesBackAsFarAsItsRouteCarriesIt) {
  core::SqlPool& backup = servers_->BackupPool();
  core::SqlPool& host = servers_->HostPool();
  base::ScopeExit drop([&] {
    (void)backup.Exec(nullptr, "DROP DATABASE IF EXISTS precise");
    (void)host.Exec(nullptr, "DROP DATABASE IF EXISTS precise");
  });
  const std::string columns =
      "(id INT PRIMARY KEY, v INT, s BIGINT UNSIGNED AS ROW START INVISIBLE, e BIGINT UNSIGNED "
      "AS ROW END INVISIBLE, PERIOD FOR SYSTEM_TIME (s, e)) ENGINE=InnoDB WITH SYSTEM VERSIONING";
  Lines made = {"CREATE DATABASE precise", "USE precise", "CREATE TABLE exact " + columns,
                "CREATE TABLE exact_parts " + columns + " PARTITION BY HASH (id) PARTITIONS 2",
                "CREATE TABLE timed (id INT PRIMARY KEY, v INT) WITH SYSTEM VERSIONING"};
  for (const char* t : {"exact", "exact_parts", "timed"}) {
    made.push_back(std::string("INSERT INTO ") + t + " SELECT seq, seq FROM seq_1_to_10");
    made.push_back(std::string("UPDATE ") + t + " SET v = v + 1 WHERE id <= 5");
  }
  Run(backup, made);
  if (HasFatalFailure()) return;
  const auto current = [](core::SqlPool& pool, const std::string& table) {
    return Rows(pool, "SELECT id, v FROM precise." + table + " ORDER BY id");
  };
  const auto all = [](core::SqlPool& pool, const std::string& table) {
    return Rows(pool, "SELECT COUNT(*) FROM precise." + table + " FOR SYSTEM_TIME ALL");
  };
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "one dump" : "each table's route");
    base::testing::LogCapture log;
    const base::Error err = RestoreBesideLive("precise", "precise", legacy);
    ASSERT_FALSE(err) << err.Message();
    for (const char* t : {"exact", "exact_parts", "timed"}) {
      EXPECT_EQ(current(host, t), current(backup, t)) << t;
    }
    EXPECT_EQ(Checksum(host, "precise", "timed"), Checksum(backup, "precise", "timed"));
    EXPECT_EQ(all(host, "exact_parts"), Lines{"10"});
    EXPECT_THAT(log.Text(), HasSubstr("table exact_parts comes back by dump with its current "
                                      "rows alone: its history is transaction-precise"));
    if (legacy) {
      EXPECT_EQ(all(host, "exact"), Lines{"10"});
    } else {
      EXPECT_EQ(Checksum(host, "precise", "exact"), Checksum(backup, "precise", "exact"));
      EXPECT_EQ(all(host, "exact"), Lines{"15"});
      EXPECT_THAT(log.Text(), Not(HasSubstr("table exact comes")));
    }
  }
}

}  // namespace
}  // namespace agent::dbserver
