// The first pass over a Plesk webspace's databases from the private server on a backup-root fixture
// into a host MariaDB server, with the database users re-created from the backup's panel database
// and grants; then phase two, and the tables compared by checksum, or a database of every kind of
// object by its fingerprint.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "agents/base/scope_exit.h"
#include "agents/dbserver/recovery_phase_two.h"
#include "agents/dbserver/staged_restore.h"
#include "agents/dbserver/testing/backup_data.h"
#include "agents/dbserver/testing/fingerprinted_database.h"
#include "agents/dbserver/testing/recovery_test_fixture.h"
#include "agents/plesk/database_restore.h"
#include "agents/plesk/panel_tools.h"
#include "agents/plesk/testing/restore_metadata.h"

namespace agent::plesk {
namespace {

using Lines = std::vector<std::string>;

// Plesk's database tool played by SQL on the host: what it is asked is journaled (passwords by
// length only).
class SqlDatabasePanel final : public DatabasePanel {
 public:
  explicit SqlDatabasePanel(core::SqlPool& host) : host_(host) {}
  Lines journal;

  // The lookup before the drop lets a missing database be told apart from a failing statement: no
  // row gives kErrDatabaseNotFound, while SQL trouble comes back as the server's own error. The
  // journal entry is written first, so even a call that fails leaves its trace.
  base::Error DeleteDatabase(const std::string& name) override {
    journal.push_back("deleteDatabase " + name);
    auto rows = host_.Query(nullptr, "SHOW DATABASES LIKE ?", {name});
    if (!rows) return rows.error();
    if (!(*rows)->Next()) return kErrDatabaseNotFound;
    return host_.Exec(nullptr, "DROP DATABASE " + core::QuoteIdentifier(name)).error();
  }
  // A plain CREATE without IF NOT EXISTS, so a database left over from before makes this fail.
  // That is what proves DeleteDatabase did its work when a restore is repeated. The domain goes
  // into the journal alone.
  base::Error CreateDatabase(const std::string& domain, const std::string& name) override {
    journal.push_back("createDatabase " + domain + " " + name);
    return host_.Exec(nullptr, "CREATE DATABASE " + core::QuoteIdentifier(name)).error();
  }
  // Works like DeleteDatabase: an unknown login gives kErrDatabaseUserNotFound. The account
  // dropped is the one at '%', the host part CreateUser gives.
  base::Error DeleteUser(const std::string& login) override {
    journal.push_back("deleteUser " + login);
    auto rows = host_.Query(nullptr, "SELECT 1 FROM mysql.user WHERE User=?", {login});
    if (!rows) return rows.error();
    if (!(*rows)->Next()) return kErrDatabaseUserNotFound;
    return host_.Exec(nullptr, "DROP USER " + core::QuoteIdentifier(login) + "@'%'").error();
  }
  // The account must exist before the GRANT names it, so a failing CREATE USER ends the call. The
  // privileges are pasted into the statement as received; SQL keywords ignore case, so "Select,
  // Lock Tables" works as well as capitals.
  base::Error CreateUser(const std::string& database, const std::string& domain,
                         const std::string& privileges, const std::string& login,
                         const std::string& password, std::int64_t database_id) override {
    journal.push_back("createUser " + database + " " + domain + " [" + privileges + "] " + login +
                      " " + std::to_string(database_id) + " pass=" + password);
    // Quoting keeps a backtick inside the login from ending the name: any`user becomes
    // `any``user`@'%'.
    const std::string account = core::QuoteIdentifier(login) + "@'%'";
    if (auto r = host_.Exec(nullptr, "CREATE USER " + account); !r) return r.error();
    return host_
        .Exec(nullptr,
              "GRANT " + privileges + " ON " + core::QuoteIdentifier(database) + ".* TO " + account)
        .error();
  }

 private:
  core::SqlPool& host_;
};

// The tests share the servers of the suite, so what one test leaves on the host or in the
// configuration is there for the next.
class PleskDatabaseRestore : public dbserver::testing::RecoveryServersTest {
 protected:
  // Adds to the fixture's backup server the panel database and accounts the user recovery reads.
  // The base class must run first, as it sets servers_; when that stays null there is nothing to
  // fill.
  static void SetUpTestSuite() {
    RecoveryServersTest::SetUpTestSuite();
    if (servers_ == nullptr) return;
    core::SqlPool& backup = servers_->BackupPool();
    // Webspace 7 owns two users: shopuser tied to database 4, and any`user with db_id 0, tied to
    // none. shopuser holds grants on both shop and shop-2, so the right line must be picked by
    // database name. The stranger of webspace 10 gets a panel row but no server account.
    for (const char* sql : {
             "CREATE DATABASE psa",
             "CREATE TABLE psa.accounts (id INT PRIMARY KEY, password TEXT NOT NULL)",
             "CREATE TABLE psa.db_users (id INT PRIMARY KEY, login VARCHAR(64) NOT NULL, "
             "account_id INT NOT NULL, db_id INT NOT NULL, dom_id INT NOT NULL)",
             "INSERT INTO psa.accounts VALUES (1, 'sym-one'), (2, 'sym-two'), (3, 'sym-three')",
             "INSERT INTO psa.db_users VALUES (1, 'shopuser', 1, 4, 7), (2, 'any`user', 2, 0, 7), "
             "(3, 'stranger', 3, 0, 10)",
             "CREATE USER 'shopuser'@'localhost'",
             "GRANT SELECT, INSERT, LOCK TABLES ON shop.* TO 'shopuser'@'localhost'",
             "GRANT SELECT ON `shop-2`.* TO 'shopuser'@'localhost'",
             "CREATE USER 'any`user'@'%'",
             "GRANT ALL PRIVILEGES ON shop.* TO 'any`user'@'%'",
         }) {
      // FAIL leaves the function at the first failing statement, since later ones build on the
      // earlier tables and accounts.
      if (auto r = backup.Exec(nullptr, sql); !r) FAIL() << sql << ": " << r.error().Message();
    }
  }

  // Webspace 7 of the restore metadata, its database 4 being the fixture's "shop".
  static WebSpace Webspace() {
    // A copy, so a test can rename its database or change its id without touching the others.
    WebSpace w = testing::RestoreMetadata().Customers.at("5").Webspaces.at("7");
    (*w.Databases)["4"].Name = "shop";
    return w;
  }
};

TEST_F(PleskDatabaseRestore, SuffixedDatabaseWithItsUsersAndTheBackupsPrivileges) {
  SqlDatabasePanel panel(servers_->HostPool());
  const DatabaseRestoreContext run{
      &servers_->fs(), &servers_->config(), &servers_->backup(), &servers_->events(), &panel, {}};
  RestoreWebSpace selection;
  selection.Id = 7;
  selection.Databases = std::vector<std::int32_t>{4};
  selection.DatabaseSuffix = "_old";
  selection.RecoverDbUsers = true;
  FirstPassResult one = RecoverDatabasesFirstPass(run, servers_->started(), selection, Webspace());
  ASSERT_FALSE(one.err) << one.err.Message();
  // The database comes before the users because their grants name it. shopuser's privileges are
  // those on shop, not the lone SELECT on shop-2, and the numbers 4 and 0 match the db_id of the
  // two panel rows. Passwords come from psa.accounts through account_id.
  EXPECT_EQ(panel.journal,
            (Lines{
                "deleteDatabase shop_old",
                "createDatabase alpha.test shop_old",
                "deleteUser shopuser",
                "createUser shop_old alpha.test [Select, Insert, Lock Tables] shopuser 4 "
                "pass=sym-one",
                "deleteUser any`user",
                "createUser shop_old alpha.test [All Privileges] any`user 0 pass=sym-two",
            }));
  // The map is keyed by the name on the host, suffix included, while Source keeps the name in the
  // backup.
  ASSERT_TRUE(one.tables.contains("shop_old"));
  EXPECT_EQ(one.tables.at("shop_old").Source, "shop");

  const base::Error two = dbserver::RecoverDatabasePhaseTwo(
      base::Context::Background(), servers_->fs(), servers_->config(), {{"7", one.tables}});
  ASSERT_FALSE(two) << two.Message();
  core::SqlPool& host = servers_->HostPool();
  for (const auto& t : dbserver::testing::FixtureTables()) {
    // MEMORY tables hold their rows in RAM only, so the data files of a backup have no rows of
    // theirs to compare.
    if (t.db != dbserver::testing::kShopDb || t.engine == "MEMORY") continue;
    SCOPED_TRACE(t.table);
    const std::string backup_sum = Checksum(servers_->BackupPool(), "shop", t.table);
    // Two empty sums would compare equal, so the backup's must be shown to hold something first.
    EXPECT_NE(backup_sum, "");
    EXPECT_EQ(Checksum(host, "shop_old", t.table), backup_sum);
  }
  // SHOW GRANTS lists the global USAGE line ahead of the database grant, hence the last row. The
  // account was at localhost in the backup and is at '%' here.
  EXPECT_EQ(Rows(host, "SHOW GRANTS FOR 'shopuser'@'%'").back(),
            "GRANT SELECT, INSERT, LOCK TABLES ON `shop_old`.* TO `shopuser`@`%`");

  // Again, once the first run has ended (its tables, and the database's restore lock with them,
  // gone): the database and the users are there now, and are replaced.
  one.tables.clear();
  // Emptied so that the size below counts the second run alone: two entries for the database and
  // two for each of the two users, 2 + 2 * 2 = 6.
  panel.journal.clear();
  one = RecoverDatabasesFirstPass(run, servers_->started(), selection, Webspace());
  ASSERT_FALSE(one.err) << one.err.Message();
  EXPECT_EQ(panel.journal.size(), 6u);
}

// The live database beside which the backup's is restored: a run stopped after the first pass
// (killed mid-load) and a backup table with a damaged page each leave its rows as they were; the
// next run restores the backup's.
TEST_F(PleskDatabaseRestore, ADamagedBackupTableOrAStoppedRunLeavesTheLiveRows) {
  core::SqlPool& host = servers_->HostPool();
  Exec(host, "DROP DATABASE IF EXISTS shop_live");
  Exec(host, "CREATE DATABASE shop_live");
  Exec(host,
       "CREATE TABLE shop_live.items (id INT PRIMARY KEY, name VARCHAR(64) NOT NULL, price "
       "DECIMAL(10,2) NOT NULL) ENGINE=InnoDB");
  // seq_1_to_7 is a virtual table of MariaDB's Sequence engine, giving seven rows from "live 1" to
  // "live 7" that cannot be mistaken for the backup's.
  Exec(host,
       "INSERT INTO shop_live.items SELECT seq, CONCAT('live ', seq), 1 FROM shop_live.seq_1_to_7");
  // A table the backup does not have: while it exists the live database is untouched, and once it
  // is gone the database was replaced as a whole, not merged.
  Exec(host, "CREATE TABLE shop_live.extra (id INT)");
  const std::string live_sum = Checksum(host, "shop_live", "items");
  SqlDatabasePanel panel(host);
  const DatabaseRestoreContext run{
      &servers_->fs(), &servers_->config(), &servers_->backup(), &servers_->events(), &panel, {}};
  RestoreWebSpace selection;
  selection.Id = 7;
  selection.Databases = std::vector<std::int32_t>{4};
  // With the backup's "shop" this suffix makes the target shop_live, the very database filled
  // above.
  selection.DatabaseSuffix = "_live";
  const auto phase_two = [&](const FirstPassResult& one) {
    return dbserver::RecoverDatabasePhaseTwo(base::Context::Background(), servers_->fs(),
                                             servers_->config(), {{"7", one.tables}});
  };
  // Lists the staging databases that belong to shop_live. An empty list means that no run,
  // finished or failed, left one behind.
  const auto staging_left = [&] {
    auto names = dbserver::RestoreNames::Load(servers_->config().RestoreKeyFile);
    return Rows(host, "SHOW DATABASES LIKE '" + names->StagingLike("shop_live") + "'");
  };

  // Phase two is not called for this result, which stands for a run killed in between. The checks
  // after it show that the first pass alone changes neither the rows nor the list of tables.
  FirstPassResult stopped =
      RecoverDatabasesFirstPass(run, servers_->started(), selection, Webspace());
  ASSERT_FALSE(stopped.err) << stopped.err.Message();
  EXPECT_EQ(Checksum(host, "shop_live", "items"), live_sum);
  EXPECT_EQ(Rows(host, "SHOW TABLES FROM shop_live"), (Lines{"extra", "items"}));
  // The run stops here: the database's restore lock ends with it, the staging database stays.
  stopped.tables.clear();

  // One page of the backup's audit table overwritten: its import fails.
  const std::string ibd =
      servers_->root().Join(std::string(dbserver::testing::kFixtureDataDir) + "/shop/audit.ibd");
  // The offset used below is 3 * 16384 + 200 = 49352, inside the file's fourth page and past the
  // page header. The 512 bytes end at 49863, well before the page does at 65536, so one page alone
  // is hurt.
  constexpr std::streamoff kPageBytes = 16384;
  std::string saved(512, '\0');
  {
    // The stream lives in its own block because closing it flushes the bytes, which must be in the
    // file before the restore reads it.
    std::fstream f(ibd, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.is_open());
    f.seekg(3 * kPageBytes + 200);
    f.read(saved.data(), saved.size());
    // A file stream needs a seek between reading and writing, and the read has also moved the
    // shared position 512 bytes on.
    f.seekp(3 * kPageBytes + 200);
    f << std::string(saved.size(), '\xa5');
  }
  // The first pass still succeeds on the damaged file; the damage shows up when phase two imports
  // the table.
  FirstPassResult damaged =
      RecoverDatabasesFirstPass(run, servers_->started(), selection, Webspace());
  ASSERT_FALSE(damaged.err) << damaged.err.Message();
  const base::Error failed = phase_two(damaged);
  {
    // The saved bytes go back before the outcome is judged, since the last run below restores from
    // the same file and has to find it whole.
    std::fstream f(ibd, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3 * kPageBytes + 200);
    f.write(saved.data(), saved.size());
  }
  EXPECT_TRUE(failed.Message().starts_with("alter table import tablespace failed: "))
      << failed.Message();
  damaged.tables.clear();
  EXPECT_EQ(Checksum(host, "shop_live", "items"), live_sum);
  EXPECT_EQ(Rows(host, "SHOW TABLES FROM shop_live"), (Lines{"extra", "items"}));
  // Empty although the stopped run had left its staging database: the failed run cleared away that
  // one as well as its own.
  EXPECT_EQ(staging_left(), Lines{});

  FirstPassResult again =
      RecoverDatabasesFirstPass(run, servers_->started(), selection, Webspace());
  ASSERT_FALSE(again.err) << again.err.Message();
  // Comparing the message with "" instead of testing the error prints its text when the run fails.
  ASSERT_EQ(phase_two(again).Message(), "");
  for (const auto& t : dbserver::testing::FixtureTables()) {
    if (t.db != dbserver::testing::kShopDb || t.engine == "MEMORY") continue;
    SCOPED_TRACE(t.table);
    EXPECT_EQ(Checksum(host, "shop_live", t.table),
              Checksum(servers_->BackupPool(), "shop", t.table));
  }
  EXPECT_EQ(Rows(host,
                 "SELECT COUNT(*) FROM information_schema.TABLES WHERE "
                 "TABLE_SCHEMA='shop_live' AND TABLE_NAME='extra'"),
            Lines{"0"});
  // Triggers are no part of a table checksum, so they are counted on their own.
  EXPECT_EQ(Rows(host,
                 "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE "
                 "TRIGGER_SCHEMA='shop_live'"),
            Lines{"2"});
  EXPECT_EQ(staging_left(), Lines{});
}

// A database of every kind of object comes back through the panel's road as the backup has it, by
// each route, under its own name and under a suffix (dbserver/testing/fingerprint.h).
TEST_F(PleskDatabaseRestore, EveryObjectOfADatabaseComesBackByEachRouteAndName) {
  core::SqlPool& backup = servers_->BackupPool();
  core::SqlPool& host = servers_->HostPool();
  auto& config = servers_->config();
  // Set up before the database is made, so a creation that breaks off halfway is cleaned up too.
  // LegacyDBRestore is reset because config refers to the suite's shared configuration, and a
  // value left true would change the route of later tests.
  base::ScopeExit drop([&] {
    config.LegacyDBRestore = false;
    for (const std::string& sql : dbserver::testing::DropFingerprintedDatabase()) {
      (void)backup.Exec(nullptr, sql);
    }
    for (const char* db : {"fingerprinted", "fingerprinted_r"}) {
      (void)host.Exec(nullptr, std::string("DROP DATABASE IF EXISTS ") + db);
    }
  });
  Run(backup, dbserver::testing::MakeFingerprintedDatabase());
  // A fatal failure inside a helper returns from that helper only, so the test has to ask for it
  // and stop by itself.
  if (HasFatalFailure()) return;
  const Lines backup_print = Fingerprint(backup, dbserver::testing::kFingerprintedDatabase);
  // Guards the comparison itself: a print that came out short would let objects missing on both
  // sides go unnoticed.
  ASSERT_EQ(backup_print.size(), dbserver::testing::kFingerprintedLines);
  WebSpace webspace = Webspace();
  (*webspace.Databases)["4"].Name = dbserver::testing::kFingerprintedDatabase;
  SqlDatabasePanel panel(host);
  const DatabaseRestoreContext run{&servers_->fs(),     &config, &servers_->backup(),
                                   &servers_->events(), &panel,  {}};
  // Four runs in all: two routes, each under "fingerprinted" and "fingerprinted_r". The second
  // route finds the databases of the first in place, so it also has to replace them.
  for (const bool legacy : {false, true}) {
    for (const std::string suffix : {"", "_r"}) {
      const std::string target = dbserver::testing::kFingerprintedDatabase + suffix;
      SCOPED_TRACE(target + (legacy ? ", one dump" : ", each table's route"));
      config.LegacyDBRestore = legacy;
      RestoreWebSpace selection;
      selection.Id = 7;
      selection.Databases = std::vector<std::int32_t>{4};
      selection.DatabaseSuffix = suffix;
      FirstPassResult one =
          RecoverDatabasesFirstPass(run, servers_->started(), selection, webspace);
      ASSERT_FALSE(one.err) << one.err.Message();
      const base::Error two = dbserver::RecoverDatabasePhaseTwo(
          base::Context::Background(), servers_->fs(), config, {{"7", one.tables}});
      ASSERT_FALSE(two) << two.Message();
      ExpectSameFingerprint(Fingerprint(host, target), backup_print);
    }
  }
}

TEST_F(PleskDatabaseRestore, NothingWithoutADatabaseSelectionAndStopsAtAMissingGrant) {
  SqlDatabasePanel panel(servers_->HostPool());
  const DatabaseRestoreContext run{
      &servers_->fs(), &servers_->config(), &servers_->backup(), &servers_->events(), &panel, {}};
  RestoreWebSpace selection;
  selection.Id = 7;
  // With neither Databases nor Domains set, the pass is no error: it returns no tables and asks
  // the panel for nothing.
  FirstPassResult none = RecoverDatabasesFirstPass(run, servers_->started(), selection, Webspace());
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.tables.empty());
  EXPECT_TRUE(panel.journal.empty());

  // "stranger" of webspace 10 has no grant on shop in the backup.
  WebSpace other = Webspace();
  other.Id = 10;
  // Called directly with webspace 10, whose one panel user has no account on the backup server.
  // The failure to read its grants is returned to the caller, not passed over.
  const base::Error err = RecoverDatabaseUsers(run, "shop_x", "shop", other, 0);
  EXPECT_TRUE(err.Message().starts_with("failed to read grants for user stranger: "))
      << err.Message();
}

}  // namespace
}  // namespace agent::plesk
