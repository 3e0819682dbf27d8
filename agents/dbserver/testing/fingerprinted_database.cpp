/*
 * Supplies two SQL scripts as plain strings, one building a database and one removing it; nothing
 * is executed here. The caller runs each list in order on one connection, because USE, SET NAMES
 * and SET SESSION sql_mode act on the session and shape the statements after them. The database
 * name is written out in the statements, so it has to be changed together with
 * kFingerprintedDatabase.
 */
#include "agents/dbserver/testing/fingerprinted_database.h"

namespace agent::dbserver::testing {

// Rows go in before the triggers exist, so log stays empty and the names in parent keep their
// case. The user 'gone' is dropped last, leaving the view theirs, the trigger parent_bu and the
// event theirs_once with a definer that no longer exists. The routines depend on their session
// settings: same() gives 0 under utf8mb4_bin but 1 under a case-insensitive collation, joined()
// gives 'ab' only with PIPES_AS_CONCAT, and the \xe9 bytes are a valid character under latin1, not
// under utf8mb4.
std::vector<std::string> MakeFingerprintedDatabase() {
  // Adding an object changes kFingerprintedLines: 26 SHOW CREATE lines, 4 of trigger order and 11
  // checksums (10 tables and the sequence) make 41, so a new table, sequence or trigger adds two
  // lines and a view, routine or event one. The row counts fill each partition: ranged puts ids 1
  // to 99 in p0 and 100 to 300 in p1, and split reaches 2020-01-01 at seq 1826. In child, 1 + seq
  // % 50 stays within 1 to 50, the ids of parent, so the foreign key holds.
  return {
      "CREATE DATABASE fingerprinted",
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
  };
}

// Works on a database that is complete, half made or absent, so it can run before
// MakeFingerprintedDatabase, whose CREATE DATABASE fails on an existing one, as well as after it.
// The user is still there only when the making script stopped before its last statement.
std::vector<std::string> DropFingerprintedDatabase() {
  return {"DROP DATABASE IF EXISTS fingerprinted", "DROP USER IF EXISTS 'gone'@'localhost'"};
}

}  // namespace agent::dbserver::testing
