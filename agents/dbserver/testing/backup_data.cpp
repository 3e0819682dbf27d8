/*
 * Builds the MariaDB data directory that stands in for a backup in tests. A temporary server is
 * started on a directory under the backup root, one connection runs the fixed SQL and then the
 * caller's, and the server is stopped or killed so that the files are left as a clean or an abrupt
 * end leaves them. The table list is kept by hand beside that SQL, so a table added to or dropped
 * from one has to be changed in the other.
 */
#include "agents/dbserver/testing/backup_data.h"

#include "agents/core/db/db.h"
#include "agents/core/db/testing/mariadb_test_server.h"
#include "agents/exec/run.h"

namespace agent::dbserver::testing {
namespace {

using base::Error;

// Run in order on one connection.
constexpr const char* kFixtureSql[] = {
    "INSTALL SONAME 'ha_archive'",
    "CREATE DATABASE shop",
    "CREATE DATABASE `shop-2`",
    "CREATE TABLE shop.items (id INT PRIMARY KEY AUTO_INCREMENT, name VARCHAR(64) NOT NULL, "
    "price DECIMAL(10,2) NOT NULL) ENGINE=InnoDB",
    "CREATE TABLE shop.audit (id INT PRIMARY KEY AUTO_INCREMENT, item INT NOT NULL, action "
    "VARCHAR(16) NOT NULL) ENGINE=InnoDB",
    "CREATE TABLE shop.notes (id INT PRIMARY KEY, body TEXT NOT NULL, FULLTEXT KEY body_ft "
    "(body)) ENGINE=InnoDB",
    "CREATE TABLE shop.legacy (id INT PRIMARY KEY, v VARCHAR(32) NOT NULL, FULLTEXT KEY v_ft (v)) "
    "ENGINE=MyISAM",
    "CREATE TABLE shop.cache (id INT PRIMARY KEY, v VARCHAR(32) NOT NULL) ENGINE=Aria",
    "CREATE TABLE shop.export (id INT NOT NULL, v VARCHAR(32) NOT NULL) ENGINE=CSV",
    "CREATE TABLE shop.history (id INT NOT NULL, v VARCHAR(32) NOT NULL) ENGINE=ARCHIVE",
    "CREATE TABLE shop.session (id INT PRIMARY KEY, v VARCHAR(32) NOT NULL) ENGINE=MEMORY",
    // As a site's own code writes them: unqualified, inside the database.
    "USE shop",
    "CREATE TRIGGER items_ai AFTER INSERT ON items FOR EACH ROW "
    "INSERT INTO audit (item, action) VALUES (NEW.id, 'insert')",
    "CREATE TRIGGER items_bu BEFORE UPDATE ON items FOR EACH ROW SET NEW.name = UPPER(NEW.name)",
    "INSERT INTO shop.items (name, price) SELECT CONCAT('item ', seq), seq / 4 FROM "
    "shop.seq_1_to_200",
    "INSERT INTO shop.notes SELECT seq, CONCAT('note about walnut ', seq) FROM shop.seq_1_to_50",
    "INSERT INTO shop.legacy SELECT seq, CONCAT('old ', seq) FROM shop.seq_1_to_50",
    "INSERT INTO shop.cache SELECT seq, CONCAT('cached ', seq) FROM shop.seq_1_to_50",
    "INSERT INTO shop.export SELECT seq, CONCAT('row ', seq) FROM shop.seq_1_to_50",
    "INSERT INTO shop.history SELECT seq, CONCAT('was ', seq) FROM shop.seq_1_to_50",
    "INSERT INTO shop.session SELECT seq, CONCAT('s', seq) FROM shop.seq_1_to_5",
    "CREATE VIEW shop.cheap AS SELECT id, name FROM shop.items WHERE price < 10",
    "CREATE TABLE shop.gone (id INT)",
    "CREATE VIEW shop.broken AS SELECT id FROM shop.gone",
    "DROP TABLE shop.gone",
    "CREATE EVENT nightly_purge ON SCHEDULE EVERY 1 DAY DO DELETE FROM audit WHERE item < 0",
    "CREATE TABLE `shop-2`.`order-items` (id INT PRIMARY KEY, qty INT NOT NULL) ENGINE=InnoDB",
    "INSERT INTO `shop-2`.`order-items` SELECT seq, seq * 3 FROM shop.seq_1_to_100",
};

}  // namespace

// Base tables left once the fixed SQL has run, with their engines. The views cheap and broken are
// not listed, nor is gone, which is dropped again, nor anything a caller creates through
// extra_sql.
const std::vector<FixtureTable>& FixtureTables() {
  static const std::vector<FixtureTable> tables = {
      {kShopDb, "items", "InnoDB"},       {kShopDb, "audit", "InnoDB"},
      {kShopDb, "notes", "InnoDB"},       {kShopDb, "legacy", "MyISAM"},
      {kShopDb, "cache", "Aria"},         {kShopDb, "export", "CSV"},
      {kShopDb, "history", "ARCHIVE"},    {kShopDb, "session", "MEMORY"},
      {kDashDb, "order-items", "InnoDB"},
  };
  return tables;
}

// Returns the first error met and undoes nothing, so a failed call can leave a partly filled
// directory.
Error FillBackupDataDir(const BackupRoot& root, ServerEnd end,
                        const std::vector<std::string>& extra_sql) {
  core::testing::MariadbTestServerOptions options;
  options.data_dir = root.Join(kFixtureDataDir);
  auto server = core::testing::MariadbTestServer::Start(options);
  if (!server) return server.error();
  {
    auto pool = core::NewDBConnection("root", "", "", "", (*server)->SocketPath());
    if (!pool) return pool.error();
    auto conn = (*pool)->Conn(nullptr);
    if (!conn) return conn.error();
    // The caller's statements come last, on the same session, so the earlier USE shop still holds
    // and their unqualified names resolve to shop. The triggers already exist when rows go in: the
    // 200 inserts into items also write 200 rows to audit.
    std::vector<std::string> statements(std::begin(kFixtureSql), std::end(kFixtureSql));
    statements.insert(statements.end(), extra_sql.begin(), extra_sql.end());
    for (const std::string& sql : statements) {
      if (auto done = (*conn)->Exec(nullptr, sql); !done) {
        // Carries the statement's text, since the server's error alone may not show which of the
        // many failed.
        return base::Wrap(done.error(), sql);
      }
    }
    // The other engines' files are written now; InnoDB's committed rows outlive a kill in its
    // redo log.
    if (auto done = (*conn)->Exec(nullptr, "FLUSH TABLES"); !done) return done.error();
    // The connection goes back before its pool is closed, and both are done with before the server
    // ends.
    conn->reset();
    (void)(*pool)->Close();
  }
  // Either way the MEMORY table session keeps its definition but loses its 5 rows, as they are
  // never on disk.
  if (Error err = end == ServerEnd::kClean ? (*server)->Stop() : (*server)->Kill()) return err;
  const std::string owner =
      std::to_string(BackupRoot::MysqlUid()) + ":" + std::to_string(BackupRoot::MysqlGid());
  // Runs after the server has ended, so files written during shutdown change owner too.
  auto chowned = exec::RunCommand("chown", {"-R", owner, options.data_dir});
  if (!chowned) return chowned.error();
  return {};
}

}  // namespace agent::dbserver::testing
