// A database's routines, views, triggers and events through a whole restore, from the private
// server on a backup-root fixture into a host MariaDB server: each comes back as the backup has
// it, in its target only.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agents/base/scope_exit.h"
#include "agents/dbserver/recovery_phase_one.h"
#include "agents/dbserver/recovery_phase_two.h"
#include "agents/dbserver/staged_restore.h"
#include "agents/dbserver/testing/recovery_test_fixture.h"

namespace agent::dbserver {
namespace {

using Lines = std::vector<std::string>;

// For names used as identifiers in statements. Where a name is compared as a value, Fingerprint
// builds a string literal instead.
std::string Q(const std::string& name) { return core::QuoteIdentifier(name); }

// The search goes on behind the inserted text, so a replacement that contains `from`, such as a
// quote becoming two quotes, is not matched again. `from` must not be empty: it would match at
// every position and the loop would not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The tests share one pattern: make the objects on the backup server, take their fingerprint,
// restore by both routes, and expect the same fingerprint from the target on the host. They then
// use the objects, since equal metadata alone does not show that they work.
class DefinitionsRestoreTest : public testing::RecoveryServersTest {
 protected:
  // What every routine, view, trigger and event of `db` is made of and under what settings, its
  // database's name written as "DB".
  static Lines Fingerprint(core::SqlPool& pool, const std::string& db) {
    // The name becomes a string literal with backslashes and single quotes doubled, so we`ird'db
    // is sent as 'we`ird''db'. Doubling the backslash is right only while the session's SQL mode
    // treats it as an escape.
    const std::string in = "'" + ReplaceAll(ReplaceAll(db, "\\", "\\\\"), "'", "''") + "'";
    Lines out;
    // One row comes back for each object, so the size of the result is the number of objects. The
    // fixed order makes two results comparable; routines sort by type first because a procedure
    // and a function may share a name. Creation and last-run times are not selected, as they would
    // differ after a restore.
    for (const std::string& sql : {
             "SELECT ROUTINE_TYPE, ROUTINE_NAME, DEFINER, SQL_MODE, CHARACTER_SET_CLIENT, "
             "COLLATION_CONNECTION, DATABASE_COLLATION, ROUTINE_DEFINITION, SECURITY_TYPE, "
             "IS_DETERMINISTIC, SQL_DATA_ACCESS, ROUTINE_COMMENT, DTD_IDENTIFIER FROM "
             "information_schema.ROUTINES WHERE ROUTINE_SCHEMA=" +
                 in + " ORDER BY 1, 2",
             "SELECT TABLE_NAME, VIEW_DEFINITION, CHECK_OPTION, IS_UPDATABLE, DEFINER, "
             "SECURITY_TYPE, CHARACTER_SET_CLIENT, COLLATION_CONNECTION, ALGORITHM FROM "
             "information_schema.VIEWS WHERE TABLE_SCHEMA=" +
                 in + " ORDER BY 1",
             "SELECT TRIGGER_NAME, EVENT_MANIPULATION, EVENT_OBJECT_TABLE, ACTION_ORDER, "
             "ACTION_TIMING, ACTION_STATEMENT, SQL_MODE, DEFINER, CHARACTER_SET_CLIENT, "
             "COLLATION_CONNECTION, DATABASE_COLLATION FROM information_schema.TRIGGERS WHERE "
             "TRIGGER_SCHEMA=" +
                 in + " ORDER BY 1",
             "SELECT EVENT_NAME, DEFINER, TIME_ZONE, EVENT_DEFINITION, EVENT_TYPE, EXECUTE_AT, "
             "INTERVAL_VALUE, INTERVAL_FIELD, SQL_MODE, STARTS, ENDS, STATUS, ON_COMPLETION, "
             "EVENT_COMMENT, CHARACTER_SET_CLIENT, COLLATION_CONNECTION, DATABASE_COLLATION "
             "FROM information_schema.EVENTS WHERE EVENT_SCHEMA=" +
                 in + " ORDER BY 1",
         }) {
      // The quoted form goes first because quoting can change the name itself: we`ird'db has its
      // backtick doubled inside quotes and a search for the bare name would miss it. For
      // web1_rt_r, `web1_rt_r`.log ends as DB.log, just as web1_rt.log does in the backup. A
      // reference still naming web1_rt in that target is not replaced, so the comparison fails.
      for (const std::string& row : Rows(pool, sql)) {
        // A name the restore changed comes back quoted.
        out.push_back(
            ReplaceAll(ReplaceAll(ReplaceAll(row, Q(db), "`DB`"), db, "DB"), "`DB`", "DB"));
      }
    }
    return out;
  }

  // The one value of `sql` on `pool`.
  static std::string Value(core::SqlPool& pool, const std::string& sql) {
    const Lines rows = Rows(pool, sql);
    // Any other number of rows yields a text such as "(0 rows)", which matches no expected value
    // and shows the count in the failure message.
    return rows.size() == 1 ? rows[0] : "(" + std::to_string(rows.size()) + " rows)";
  }
};

// Routines made under other character sets, collations and SQL modes answer after the restore as
// they did in the backup, by either route.
TEST_F(DefinitionsRestoreTest, EachDefinitionKeepsItsCharacterSetCollationsAndSqlMode) {
  core::SqlPool& backup = servers_->BackupPool();
  core::SqlPool& host = servers_->HostPool();
  Exec(backup, "CREATE DATABASE defs_cs CHARACTER SET latin1");
  // A function of another database, which one of them calls.
  for (core::SqlPool* pool : {&backup, &host}) {
    // Only defs_cs is restored, so the host needs its own x.y for the restored joined() to call.
    Exec(*pool, "CREATE DATABASE x");
    Exec(*pool, "CREATE FUNCTION x.y() RETURNS VARCHAR(4) RETURN 'b'");
  }
  base::ScopeExit drop([&] {
    (void)backup.Exec(nullptr, "DROP DATABASE IF EXISTS defs_cs");
    for (core::SqlPool* pool : {&backup, &host}) (void)pool->Exec(nullptr, "DROP DATABASE x");
    (void)host.Exec(nullptr, "DROP DATABASE IF EXISTS defs_cs_live");
  });
  // The statements depend on their order and on sharing one session, because USE, SET NAMES and
  // the SQL mode shape the objects made after them. The one row goes into t before the trigger
  // exists, so log stays empty. Only joined() is made after ALTER DATABASE and so records the new
  // database collation. Its text parses only under its own mode: the backslash is an ordinary
  // character, || joins strings and double quotes enclose names.
  Run(backup, {
                  "USE defs_cs",
                  "CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(16)) ENGINE=MyISAM",
                  "CREATE TABLE log (v VARCHAR(16) CHARACTER SET utf8mb4) ENGINE=InnoDB",
                  "INSERT INTO t VALUES (1, 'one')",
                  "SET NAMES utf8mb4 COLLATE utf8mb4_bin",
                  "CREATE FUNCTION same() RETURNS INT RETURN 'a' = 'A'",
                  "CREATE FUNCTION smile() RETURNS VARCHAR(8) CHARSET utf8mb4 RETURN "
                  "'\xf0\x9f\x98\x80'",
                  "CREATE TRIGGER t_ai AFTER INSERT ON t FOR EACH ROW INSERT INTO log VALUES "
                  "('\xf0\x9f\x98\x80')",
                  "CREATE VIEW v AS SELECT 'a' = 'A' AS same",
                  "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DISABLE DO INSERT INTO log VALUES "
                  "('\xf0\x9f\x98\x80')",
                  // Latin-1 bytes, as a client in that set sends them.
                  "SET NAMES latin1",
                  "CREATE PROCEDURE caf\xe9() SELECT 'caf\xe9' AS word",
                  "CREATE FUNCTION `caf\xe9`() RETURNS VARCHAR(8) CHARSET utf8mb4 RETURN 'caf\xe9'",
                  "SET NAMES utf8mb4",
                  "ALTER DATABASE defs_cs COLLATE latin1_german1_ci",
                  "SET SESSION sql_mode='ANSI_QUOTES,NO_BACKSLASH_ESCAPES,PIPES_AS_CONCAT'",
                  "CREATE FUNCTION joined() RETURNS VARCHAR(16) RETURN 'a\\' || \"x\".\"y\"()",
              });
  const Lines fingerprint = Fingerprint(backup, "defs_cs");
  // Five routines (same, smile, joined, and the procedure and function that share a name), one
  // trigger, one view and one event.
  ASSERT_EQ(fingerprint.size(), 8u);
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "one dump" : "each table's route");
    // The second route must not find the first one's result, or a definition it failed to make
    // could go unnoticed.
    Exec(host, "DROP DATABASE IF EXISTS defs_cs_live");
    const base::Error err = RestoreBesideLive("defs_cs", "defs_cs_live", legacy);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Fingerprint(host, "defs_cs_live"), fingerprint);
    // 'a' = 'A' is false only under the binary collation the function was made with; a
    // case-insensitive one would give 1.
    EXPECT_EQ(Value(host, "SELECT defs_cs_live.same()"), "0");
    EXPECT_EQ(Value(host, "SELECT same FROM defs_cs_live.v"), "0");
    // The four UTF-8 bytes of the character in the function's text. Text read under a wrong
    // character set would give other bytes.
    EXPECT_EQ(Value(host, "SELECT HEX(defs_cs_live.smile())"), "F09F9880");
    EXPECT_EQ(Value(host, "SELECT defs_cs_live.joined()"), "a\\b");
    // Fires the restored trigger. The next check expects exactly one row in log, so it would also
    // notice a trigger that had fired while the restore loaded t.
    Exec(host, "INSERT INTO defs_cs_live.t VALUES (2, 'two')");
    EXPECT_EQ(Value(host, "SELECT HEX(v) FROM defs_cs_live.log"), "F09F9880");
    // The body was sent as the single Latin-1 byte E9 and must come back as the UTF-8 pair C3A9
    // behind 636166, which is "caf". The name is written here in UTF-8 as well.
    EXPECT_EQ(Value(host, "SELECT HEX(defs_cs_live.`caf\xc3\xa9`())"), "636166C3A9");
    // The database's own collation is its own again once each has been made.
    EXPECT_EQ(Value(host,
                    "SELECT DEFAULT_COLLATION_NAME FROM information_schema.SCHEMATA WHERE "
                    "SCHEMA_NAME='defs_cs_live'"),
              Value(host, "SELECT @@collation_server"));
  }
}

// Under another name the restore writes into its target alone, and every object comes back
// there, whatever database its text names and however it quotes it.
TEST_F(DefinitionsRestoreTest, UnderAnotherNameEveryObjectComesBackInTheTargetAlone) {
  core::SqlPool& backup = servers_->BackupPool();
  core::SqlPool& host = servers_->HostPool();
  // The backup and the live source get the same tables, so a statement that went to the wrong
  // database would succeed there unnoticed but for the checks on its contents.
  const Lines tables = {
      "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB",
      "CREATE TABLE log (what VARCHAR(32) NOT NULL) ENGINE=Aria",
  };
  Exec(backup, "CREATE DATABASE web1_rt");
  Exec(host, "CREATE DATABASE web1_rt");
  base::ScopeExit drop([&] {
    (void)backup.Exec(nullptr, "DROP DATABASE IF EXISTS web1_rt");
    (void)host.Exec(nullptr, "DROP DATABASE IF EXISTS web1_rt");
    (void)host.Exec(nullptr, "DROP DATABASE IF EXISTS web1_rt_r");
  });
  Lines statements = {"USE web1_rt"};
  statements.insert(statements.end(), tables.begin(), tables.end());
  // The database is named bare, in backticks, with spaces around the dot, or not at all, so that
  // each spelling has to lead to the target. The ten rows go in before the triggers exist, which
  // leaves log empty.
  for (const char* sql : {
           "INSERT INTO t SELECT seq FROM seq_1_to_10",
           "CREATE TRIGGER web1_rt.t_bd BEFORE DELETE ON web1_rt.t FOR EACH ROW INSERT INTO "
           "web1_rt.log VALUES ('deleted')",
           "CREATE TRIGGER `web1_rt`.`t_ai` AFTER INSERT ON `web1_rt`.`t` FOR EACH ROW INSERT "
           "INTO `web1_rt` . `log` VALUES ('inserted')",
           "CREATE TRIGGER t_au AFTER UPDATE ON t FOR EACH ROW INSERT INTO log VALUES ('updated')",
           "CREATE PROCEDURE web1_rt.note(IN w VARCHAR(32)) INSERT INTO web1_rt.log VALUES (w)",
           "CREATE FUNCTION `web1_rt`.counted() RETURNS INT READS SQL DATA RETURN (SELECT "
           "COUNT(*) FROM `web1_rt`.log)",
           "CREATE VIEW web1_rt.v AS SELECT id FROM web1_rt.t WHERE id > web1_rt.counted()",
           "CREATE VIEW `web1_rt`.w AS SELECT id FROM `web1_rt`.v",
           "CREATE EVENT web1_rt.e ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM web1_rt.log",
       }) {
    statements.push_back(sql);
  }
  Run(backup, statements);
  // The live source, which must stay as it is.
  Lines live = {"USE web1_rt"};
  live.insert(live.end(), tables.begin(), tables.end());
  // An id outside the backup's 1 to 10 tells the live row apart from restored ones.
  live.push_back("INSERT INTO t VALUES (100)");
  // A trigger the backup does not have, so the live fingerprint differs from the backup's and a
  // replaced or emptied source would show.
  live.push_back("CREATE TRIGGER t_bi BEFORE INSERT ON t FOR EACH ROW SET NEW.id = NEW.id");
  Run(host, live);
  const Lines live_fingerprint = Fingerprint(host, "web1_rt");
  const Lines fingerprint = Fingerprint(backup, "web1_rt");
  // Three triggers, two routines, two views and one event.
  ASSERT_EQ(fingerprint.size(), 8u);
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "one dump" : "each table's route");
    Exec(host, "DROP DATABASE IF EXISTS web1_rt_r");
    const base::Error err = RestoreBesideLive("web1_rt", "web1_rt_r", legacy);
    ASSERT_FALSE(err) << err.Message();
    // The source's definitions must survive a restore that reads statements naming that very
    // database.
    EXPECT_EQ(Fingerprint(host, "web1_rt"), live_fingerprint);
    EXPECT_EQ(Fingerprint(host, "web1_rt_r"), fingerprint);
    // Each works on the target's tables.
    Exec(host, "DELETE FROM web1_rt_r.t WHERE id = 1");
    Exec(host, "INSERT INTO web1_rt_r.t VALUES (11)");
    // Moves the row just inserted, so t ends with 2 to 10 and 12. With the call of note, log then
    // has four rows.
    Exec(host, "UPDATE web1_rt_r.t SET id = 12 WHERE id = 11");
    Exec(host, "CALL web1_rt_r.note('called')");
    EXPECT_EQ(Rows(host, "SELECT what FROM web1_rt_r.log ORDER BY 1"),
              (Lines{"called", "deleted", "inserted", "updated"}));
    // The four rows of the target's log; the source's log is empty and would give 0.
    EXPECT_EQ(Value(host, "SELECT web1_rt_r.counted()"), "4");
    // View w reads v, which keeps ids above counted(), here 4. From 2 to 10 and 12 that leaves 5
    // to 10 and 12, seven rows.
    EXPECT_EQ(Value(host, "SELECT COUNT(*) FROM web1_rt_r.w"), "7");
    // Had a trigger or routine written to the database its text first named, the source's rows or
    // its log would have changed.
    EXPECT_EQ(Rows(host, "SELECT id FROM web1_rt.t"), Lines{"100"});
    EXPECT_EQ(Value(host, "SELECT COUNT(*) FROM web1_rt.log"), "0");
  }
}

// With the event scheduler on, neither the backup's events nor the live ones run in a staging or
// holding database while the restore runs, and each comes back with its status; the enabled one
// runs in its restored database.
TEST_F(DefinitionsRestoreTest, TheBackupsEventsRunOnlyInTheirRestoredDatabase) {
  core::SqlPool& backup = servers_->BackupPool();
  core::SqlPool& host = servers_->HostPool();
  Exec(backup, "CREATE DATABASE evt_run");
  // The record lives in a database that is not restored, so an event can write to it from
  // whichever database it runs in.
  Exec(host, "CREATE DATABASE evt_seen");
  Exec(host, "CREATE TABLE evt_seen.runs (db VARCHAR(64) NOT NULL) ENGINE=InnoDB");
  // The scheduler is a global setting of the host server that dropping databases would not undo.
  // It is switched off first, before the tables its events write to go away.
  base::ScopeExit drop([&] {
    (void)host.Exec(nullptr, "SET GLOBAL event_scheduler=OFF");
    (void)backup.Exec(nullptr, "DROP DATABASE IF EXISTS evt_run");
    (void)host.Exec(nullptr, "DROP DATABASE IF EXISTS evt_seen");
    (void)host.Exec(nullptr, "DROP DATABASE IF EXISTS evt_run_live");
  });
  // Inside an event DATABASE() is the event's own database, so every_second records where it ran.
  // The other two write fixed words, which would give them away if the restore enabled them.
  // evt_seen is needed only when an event runs, not when it is created.
  Run(backup, {
                  "USE evt_run",
                  "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB",
                  "INSERT INTO t SELECT seq FROM seq_1_to_1000",
                  "CREATE EVENT every_second ON SCHEDULE EVERY 1 SECOND DO INSERT INTO "
                  "evt_seen.runs VALUES (DATABASE())",
                  "CREATE EVENT stopped ON SCHEDULE EVERY 1 SECOND DISABLE DO INSERT INTO "
                  "evt_seen.runs VALUES ('stopped')",
                  "CREATE EVENT replica ON SCHEDULE EVERY 1 SECOND DISABLE ON SLAVE DO INSERT "
                  "INTO evt_seen.runs VALUES ('replica')",
              });
  // The status is part of the fingerprint, so enabled, disabled and disabled on a replica are told
  // apart.
  const Lines fingerprint = Fingerprint(backup, "evt_run");
  Exec(host, "SET GLOBAL event_scheduler=ON");
  Exec(host, "DROP DATABASE IF EXISTS evt_run_live");
  // The second restore finds the first one's database live, its event running until it waits
  // aside.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "one dump" : "each table's route");
    // Clears what the previous round's event recorded. That event may still write evt_run_live
    // until its database is set aside, which is why the check after the restore leaves that name
    // out.
    Exec(host, "DELETE FROM evt_seen.runs");
    // Long enough aside for an every-second event to run.
    const base::Error err = RestoreBesideLive("evt_run", "evt_run_live", legacy, [] {
      // At 2.5 seconds the pause spans at least two due times of a one-second event, so one left
      // enabled would have recorded itself.
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    });
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Rows(host, "SELECT DISTINCT db FROM evt_seen.runs WHERE db <> 'evt_run_live'"),
              Lines{});
    EXPECT_EQ(Fingerprint(host, "evt_run_live"), fingerprint);
    EXPECT_EQ(Value(host, "SELECT COUNT(*) FROM evt_run_live.t"), "1000");
    // The scheduler runs the event on its own time, so its first row is polled for. The loop ends
    // at the first row; after 10 seconds without one the next check fails on an empty list.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Value(host, "SELECT COUNT(*) FROM evt_seen.runs") == "0" &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // DISTINCT because the number of runs depends on timing. Neither 'stopped' nor 'replica' may
    // appear.
    EXPECT_EQ(Rows(host, "SELECT DISTINCT db FROM evt_seen.runs"), Lines{"evt_run_live"});
  }
}

// A view and an event whose definer was deleted come back with that definer, by either route.
TEST_F(DefinitionsRestoreTest, ADeletedDefinerStaysTheDefiner) {
  core::SqlPool& backup = servers_->BackupPool();
  core::SqlPool& host = servers_->HostPool();
  Exec(backup, "CREATE DATABASE gone_def");
  base::ScopeExit drop([&] {
    (void)backup.Exec(nullptr, "DROP DATABASE IF EXISTS gone_def");
    (void)backup.Exec(nullptr, "DROP USER IF EXISTS 'gone'@'localhost'");
    (void)host.Exec(nullptr, "DROP DATABASE IF EXISTS gone_def_live");
  });
  // The user is dropped last, which leaves the objects in place with a definer that no longer
  // exists. The host is never given this user, so the restore has to create them there under an
  // unknown account.
  Run(backup, {
                  "CREATE USER 'gone'@'localhost'",
                  "GRANT ALL ON gone_def.* TO 'gone'@'localhost'",
                  "USE gone_def",
                  "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB",
                  "INSERT INTO t VALUES (1)",
                  "CREATE DEFINER='gone'@'localhost' VIEW v AS SELECT id FROM t",
                  "CREATE DEFINER='gone'@'localhost' EVENT e ON SCHEDULE EVERY 1 DAY DISABLE DO "
                  "DELETE FROM t",
                  "CREATE DEFINER='gone'@'localhost' PROCEDURE p() SELECT 1",
                  "CREATE DEFINER='gone'@'localhost' TRIGGER t_bi BEFORE INSERT ON t FOR EACH ROW "
                  "SET NEW.id = NEW.id",
                  "DROP USER 'gone'@'localhost'",
              });
  const Lines fingerprint = Fingerprint(backup, "gone_def");
  // The view, the event, the procedure and the trigger.
  ASSERT_EQ(fingerprint.size(), 4u);
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "one dump" : "each table's route");
    Exec(host, "DROP DATABASE IF EXISTS gone_def_live");
    const base::Error err = RestoreBesideLive("gone_def", "gone_def_live", legacy);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Fingerprint(host, "gone_def_live"), fingerprint);
    // UNION ALL keeps both rows; a plain UNION would fold the equal definers into one and hide a
    // missing object.
    EXPECT_EQ(Rows(host,
                   "SELECT DEFINER FROM information_schema.EVENTS WHERE "
                   "EVENT_SCHEMA='gone_def_live' UNION ALL SELECT DEFINER FROM "
                   "information_schema.VIEWS WHERE TABLE_SCHEMA='gone_def_live'"),
              (Lines{"gone@localhost", "gone@localhost"}));
    // Counted on the table itself, because reading through v would fail for want of its definer.
    // An insert that fired t_bi would fail likewise, so the row must have been loaded without it.
    EXPECT_EQ(Value(host, "SELECT COUNT(*) FROM gone_def_live.t"), "1");
  }
}

// Databases whose names hold quotes, a backslash, a space and letters beyond ASCII restore with
// every kind of object, under their own name and under another, by either route.
TEST_F(DefinitionsRestoreTest, AwkwardDatabaseNamesRestoreWithEveryKindOfObject) {
  core::SqlPool& backup = servers_->BackupPool();
  core::SqlPool& host = servers_->HostPool();
  // The second literal is split because a hex escape takes every hex digit that follows: unsplit,
  // the c and e of "ce" would be read as part of \xb0.
  for (const std::string name : {"we`ird'db",
                                 "q\"uo\\te sp\xe6\x95\xb0"
                                 "ce"}) {
    SCOPED_TRACE(name);
    // The quoted form is for statements only. Fingerprint and RestoreBesideLive take the raw name.
    const std::string db = Q(name);
    Exec(backup, "CREATE DATABASE " + db);
    // Declared inside the loop, so one name's databases are gone from both servers before the next
    // name starts.
    base::ScopeExit drop([&] {
      (void)backup.Exec(nullptr, "DROP DATABASE IF EXISTS " + db);
      (void)host.Exec(nullptr, "DROP DATABASE IF EXISTS " + db);
      (void)host.Exec(nullptr, "DROP DATABASE IF EXISTS " + Q(name + "_r"));
    });
    Run(backup, {
                    "USE " + db,
                    "CREATE TABLE t (id INT PRIMARY KEY) ENGINE=InnoDB",
                    "CREATE TABLE log (what VARCHAR(16)) ENGINE=MyISAM",
                    "INSERT INTO t VALUES (1), (2)",
                    "CREATE TRIGGER " + db + ".t_ai AFTER INSERT ON " + db +
                        ".t FOR EACH ROW INSERT INTO " + db + ".log VALUES ('inserted')",
                    "CREATE PROCEDURE p() INSERT INTO " + db + ".log VALUES ('called')",
                    "CREATE FUNCTION f() RETURNS INT RETURN 7",
                    "CREATE VIEW v AS SELECT id, f() AS seven FROM " + db + ".t",
                    "CREATE EVENT e ON SCHEDULE EVERY 1 DAY DISABLE DO DELETE FROM " + db + ".log",
                });
    const Lines fingerprint = Fingerprint(backup, name);
    // One trigger, two routines, one view and one event.
    ASSERT_EQ(fingerprint.size(), 5u);
    for (const bool legacy : {false, true}) {
      // The target is not dropped between the routes, so the second route finds the first one's
      // database live, with a row 3 in t and two rows in log. It has to replace that content: a
      // leftover row 3 would make the next insert fail as a duplicate, and leftover log rows would
      // break the comparison below.
      for (const std::string& target : {name, name + "_r"}) {
        SCOPED_TRACE(target + (legacy ? ", one dump" : ", each table's route"));
        const base::Error err = RestoreBesideLive(name, target, legacy);
        ASSERT_FALSE(err) << err.Message();
        EXPECT_EQ(Fingerprint(host, target), fingerprint);
        Exec(host, "INSERT INTO " + Q(target) + ".t VALUES (3)");
        Exec(host, "CALL " + Q(target) + ".p()");
        EXPECT_EQ(Rows(host, "SELECT what FROM " + Q(target) + ".log ORDER BY 1"),
                  (Lines{"called", "inserted"}));
        // Rows 1, 2 and the new 3 at seven each make 21, which needs the view, the function it
        // calls and the table together.
        EXPECT_EQ(Value(host, "SELECT SUM(seven) FROM " + Q(target) + ".v"), "21");
      }
    }
  }
}

}  // namespace
}  // namespace agent::dbserver
