// A database with tables of the dump and the file routes and a definition of every kind restored
// from the private server on a backup-root fixture into a host MariaDB server, by each route,
// under its own name and under another: what the host then holds is the backup's, object for
// object and row for row (testing/fingerprint.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agents/base/scope_exit.h"
#include "agents/base/testing/log_capture.h"
#include "agents/dbserver/internal/statements.h"
#include "agents/dbserver/recovery_phase_one.h"
#include "agents/dbserver/recovery_phase_two.h"
#include "agents/dbserver/restore_key.h"
#include "agents/dbserver/staged_restore.h"
#include "agents/dbserver/testing/fingerprint.h"
#include "agents/dbserver/testing/recovery_test_fixture.h"

namespace agent::dbserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Lines = std::vector<std::string>;

class RestoreFingerprintTest : public testing::RecoveryServersTest {
 protected:
  // Restores the backup's `source` as the host's `target`, by each table's route or by one dump
  // of the whole database (`legacy`); the panel's recreate drops and creates `target`.
  static base::Error Restore(const std::string& source, const std::string& target, bool legacy) {
    auto& config = servers_->config();
    config.LegacyDBRestore = legacy;
    base::ScopeExit modern([&] { config.LegacyDBRestore = false; });
    core::SqlPool& host = servers_->HostPool();
    const std::string q = core::QuoteIdentifier(target);
    auto staged = LoadDatabaseBesideLive(
        servers_->fs(), config, servers_->server().innodb_file_per_table, target, source, [&] {
          for (const std::string& sql : {"DROP DATABASE IF EXISTS " + q, "CREATE DATABASE " + q}) {
            if (auto done = host.Exec(nullptr, sql); !done) return done.error();
          }
          return base::Error();
        });
    if (!staged) return staged.error();
    if (base::Error err =
            ProcessInnoDBTables(servers_->fs(), config, (*staged)->tables().innodb, source)) {
      return err;
    }
    return RecoverDatabasePhaseTwo(base::Context::Background(), servers_->fs(), config,
                                   {{"acct", {{target, ForPhaseTwo(std::move(*staged))}}}});
  }

  // The lines of `a` that `b` lacks: a failure shows what differs alone.
  static Lines OnlyIn(const Lines& a, const Lines& b) {
    Lines out;
    for (const std::string& line : a) {
      if (std::find(b.begin(), b.end(), line) == b.end()) out.push_back(line);
    }
    return out;
  }

  static Lines Fingerprint(core::SqlPool& pool, const std::string& database) {
    auto print = testing::Fingerprint(pool, database);
    EXPECT_TRUE(print.ok()) << print.error().Message();
    return print.ok() ? *print : Lines{};
  }
};

TEST_F(RestoreFingerprintTest, EveryRouteAndNameGivesBackTheBackupsDatabase) {
  core::SqlPool& backup = servers_->BackupPool();
  core::SqlPool& host = servers_->HostPool();
  Exec(backup, "CREATE DATABASE fingerprinted");
  base::ScopeExit drop([&] {
    (void)backup.Exec(nullptr, "DROP DATABASE IF EXISTS fingerprinted");
    (void)backup.Exec(nullptr, "DROP USER IF EXISTS 'gone'@'localhost'");
    for (const char* db : {"fingerprinted", "fingerprinted_r"}) {
      (void)host.Exec(nullptr, std::string("DROP DATABASE IF EXISTS ") + db);
    }
  });
  Run(backup,
      {
          "CREATE USER 'gone'@'localhost'",
          "GRANT ALL ON fingerprinted.* TO 'gone'@'localhost'",
          "USE fingerprinted",
          // Tables of both routes: full-text and partitioned InnoDB ones go by dump, the others by
          // file.
          // No generated column: CHECKSUM TABLE of such a table varies from one run to the next
          // on the same rows.
          "CREATE TABLE parent (id INT PRIMARY KEY, name VARCHAR(32) NOT NULL) ENGINE=InnoDB",
          "CREATE TABLE articles (id INT PRIMARY KEY, body TEXT, FULLTEXT KEY (body)) "
          "ENGINE=InnoDB",
          "CREATE TABLE child (id INT PRIMARY KEY AUTO_INCREMENT, parent INT NOT NULL, "
          "note TEXT, FOREIGN KEY (parent) REFERENCES parent (id) ON DELETE CASCADE) "
          "ENGINE=InnoDB",
          "CREATE TABLE log (id INT AUTO_INCREMENT PRIMARY KEY, what VARCHAR(64) NOT "
          "NULL) ENGINE=InnoDB",
          "CREATE TABLE notes (id INT PRIMARY KEY, body TEXT, FULLTEXT KEY (body)) "
          "ENGINE=Aria",
          "CREATE TABLE ranged (id INT PRIMARY KEY, v INT) ENGINE=InnoDB PARTITION BY RANGE (id) "
          "(PARTITION p0 VALUES LESS THAN (100), PARTITION p1 VALUES LESS THAN MAXVALUE)",
          "CREATE TABLE split (id INT, at DATE, PRIMARY KEY (id, at)) ENGINE=InnoDB PARTITION BY "
          "RANGE (YEAR(at)) SUBPARTITION BY HASH (id) SUBPARTITIONS 2 (PARTITION old VALUES LESS "
          "THAN (2020), PARTITION new VALUES LESS THAN MAXVALUE)",
          "CREATE TABLE legacy_notes (id INT PRIMARY KEY, body TEXT) ENGINE=MyISAM",
          // A sequence drawn from, and tables that keep their rows' history: one by file, one
          // partitioned by it (by dump).
          "CREATE SEQUENCE counter START WITH 100 INCREMENT BY 7 CACHE 5",
          "DO NEXTVAL(counter)",
          "DO NEXTVAL(counter)",
          "CREATE TABLE priced (id INT PRIMARY KEY, price INT) ENGINE=InnoDB WITH SYSTEM "
          "VERSIONING",
          "CREATE TABLE audited (id INT, v INT) ENGINE=InnoDB WITH SYSTEM VERSIONING PARTITION BY "
          "SYSTEM_TIME (PARTITION p_old HISTORY, PARTITION p_now CURRENT)",
          "INSERT INTO legacy_notes SELECT seq, REPEAT('m', seq) FROM seq_1_to_30",
          "INSERT INTO priced SELECT seq, seq FROM seq_1_to_20",
          "UPDATE priced SET price = price * 2 WHERE id <= 10",
          "DELETE FROM priced WHERE id > 15",
          "INSERT INTO audited SELECT seq, seq FROM seq_1_to_20",
          "UPDATE audited SET v = v + 1 WHERE id <= 10",
          "DELETE FROM audited WHERE id > 15",
          "INSERT INTO parent (id, name) SELECT seq, CONCAT('p', seq) FROM seq_1_to_50",
          "INSERT INTO child (parent, note) SELECT 1 + seq % 50, REPEAT('n', seq) FROM "
          "seq_1_to_200",
          "INSERT INTO notes SELECT seq, CONCAT('note ', seq) FROM seq_1_to_20",
          "INSERT INTO articles SELECT seq, CONCAT('article ', seq) FROM seq_1_to_20",
          "INSERT INTO ranged SELECT seq, seq * 3 FROM seq_1_to_300",
          "INSERT INTO split SELECT seq, '2015-01-01' + INTERVAL seq DAY FROM seq_1_to_3000",
          // Routines under other character sets, collations and SQL modes.
          "SET NAMES utf8mb4 COLLATE utf8mb4_bin",
          "CREATE FUNCTION same() RETURNS INT RETURN 'a' = 'A'",
          "CREATE PROCEDURE add_log(IN w VARCHAR(64)) INSERT INTO log (what) VALUES (w)",
          "SET NAMES latin1",
          "CREATE FUNCTION caf\xe9() RETURNS VARCHAR(8) CHARSET utf8mb4 RETURN 'caf\xe9'",
          "SET NAMES utf8mb4",
          "SET SESSION sql_mode='ANSI_QUOTES,PIPES_AS_CONCAT'",
          "CREATE FUNCTION joined() RETURNS VARCHAR(16) RETURN 'a' || 'b'",
          "SET SESSION sql_mode=DEFAULT",
          // Views of views, one of them a deleted user's.
          "CREATE VIEW named AS SELECT id, name FROM fingerprinted.parent",
          "CREATE VIEW named_twice AS SELECT n.id, c.note FROM named n JOIN child c ON "
          "c.parent = n.id",
          "CREATE DEFINER='gone'@'localhost' VIEW theirs AS SELECT id FROM named_twice",
          // Triggers in a set order, qualified and not.
          "CREATE TRIGGER fingerprinted.child_ai AFTER INSERT ON fingerprinted.child FOR EACH "
          "ROW INSERT INTO fingerprinted.log (what) VALUES ('second')",
          "CREATE TRIGGER `child_ai_first` AFTER INSERT ON `child` FOR EACH ROW PRECEDES "
          "`child_ai` INSERT INTO log (what) VALUES ('first')",
          "CREATE TRIGGER child_ai_last AFTER INSERT ON child FOR EACH ROW FOLLOWS "
          "child_ai CALL add_log('last')",
          "CREATE DEFINER='gone'@'localhost' TRIGGER parent_bu BEFORE UPDATE ON parent "
          "FOR EACH ROW SET NEW.name = UPPER(NEW.name)",
          // Events of each status.
          "CREATE EVENT on_daily ON SCHEDULE EVERY 1 DAY STARTS '2030-01-01 00:00:00' "
          "ENABLE DO DELETE FROM fingerprinted.log",
          "CREATE EVENT off_daily ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM log",
          "CREATE EVENT replica_daily ON SCHEDULE EVERY 1 HOUR DISABLE ON SLAVE DO "
          "DELETE FROM log",
          "CREATE DEFINER='gone'@'localhost' EVENT theirs_once ON SCHEDULE AT "
          "'2030-01-01 00:00:00' ON COMPLETION PRESERVE DISABLE DO DELETE FROM log",
          "DROP USER 'gone'@'localhost'",
      });
  if (HasFatalFailure()) return;
  const Lines backup_print = Fingerprint(backup, "fingerprinted");
  ASSERT_EQ(backup_print.size(), 41u);
  for (const bool legacy : {false, true}) {
    for (const char* target : {"fingerprinted", "fingerprinted_r"}) {
      SCOPED_TRACE(std::string(target) + (legacy ? ", one dump" : ", each table's route"));
      const base::Error err = Restore("fingerprinted", target, legacy);
      ASSERT_FALSE(err) << err.Message();
      const Lines restored = Fingerprint(host, target);
      EXPECT_EQ(OnlyIn(restored, backup_print), Lines{});
      EXPECT_EQ(OnlyIn(backup_print, restored), Lines{});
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
    const base::Error err = Restore("lacking", "lacking", legacy);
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
    const base::Error err = Restore("precise", "precise", legacy);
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
