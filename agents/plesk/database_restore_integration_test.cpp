// Phase one of a Plesk webspace's databases from the private server on a backup-root fixture into
// a host MariaDB server, with the database users re-created from the backup's panel database and
// grants; then phase two, and the tables compared by checksum.
#include <gtest/gtest.h>

#include "agents/dbserver/recovery_phase_two.h"
#include "agents/dbserver/testing/backup_data.h"
#include "agents/dbserver/testing/recovery_test_fixture.h"
#include "agents/plesk/database_restore.h"
#include "agents/plesk/plesk_tools.h"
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

  base::Error DeleteDatabase(const std::string& name) override {
    journal.push_back("deleteDatabase " + name);
    auto rows = host_.Query(nullptr, "SHOW DATABASES LIKE ?", {name});
    if (!rows) return rows.error();
    if (!(*rows)->Next()) return kErrDatabaseNotFound;
    return host_.Exec(nullptr, "DROP DATABASE " + core::QuoteIdentifier(name)).error();
  }
  base::Error CreateDatabase(const std::string& domain, const std::string& name) override {
    journal.push_back("createDatabase " + domain + " " + name);
    return host_.Exec(nullptr, "CREATE DATABASE " + core::QuoteIdentifier(name)).error();
  }
  base::Error DeleteUser(const std::string& login) override {
    journal.push_back("deleteUser " + login);
    auto rows = host_.Query(nullptr, "SELECT 1 FROM mysql.user WHERE User=?", {login});
    if (!rows) return rows.error();
    if (!(*rows)->Next()) return kErrDatabaseUserNotFound;
    return host_.Exec(nullptr, "DROP USER " + core::QuoteIdentifier(login) + "@'%'").error();
  }
  base::Error CreateUser(const std::string& database, const std::string& domain,
                         const std::string& privileges, const std::string& login,
                         const std::string& password, std::int64_t database_id) override {
    journal.push_back("createUser " + database + " " + domain + " [" + privileges + "] " + login +
                      " " + std::to_string(database_id) + " pass=" + password);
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

class PleskDatabaseRestore : public dbserver::testing::RecoveryServersTest {
 protected:
  static void SetUpTestSuite() {
    RecoveryServersTest::SetUpTestSuite();
    if (servers_ == nullptr) return;
    core::SqlPool& backup = servers_->BackupPool();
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
      if (auto r = backup.Exec(nullptr, sql); !r) FAIL() << sql << ": " << r.error().Message();
    }
  }

  // Webspace 7 of the restore metadata, its database 4 being the fixture's "shop".
  static WebSpace Webspace() {
    WebSpace w = testing::RestoreMetadata().Customers.at("5").Webspaces.at("7");
    (*w.Databases)["4"].Name = "shop";
    return w;
  }
};

TEST_F(PleskDatabaseRestore, SuffixedDatabaseWithItsUsersAndTheBackupsPrivileges) {
  SqlDatabasePanel panel(servers_->HostPool());
  const DatabaseRestoreContext run{&servers_->fs(), &servers_->config(), &servers_->backup(),
                                   &servers_->events(), &panel};
  RestoreWebSpace selection;
  selection.Id = 7;
  selection.Databases = std::vector<std::int32_t>{4};
  selection.DatabaseSuffix = "_old";
  selection.RecoverDbUsers = true;
  PhaseOneResult one = RecoverDatabasesPhaseOne(run, servers_->started(), selection, Webspace());
  ASSERT_FALSE(one.err) << one.err.Message();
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
  ASSERT_TRUE(one.tables.contains("shop_old"));
  EXPECT_EQ(one.tables.at("shop_old").Source, "shop");

  const base::Error two = dbserver::RecoverDatabasePhaseTwo(
      base::Context::Background(), servers_->fs(), servers_->config(), {{"7", one.tables}});
  ASSERT_FALSE(two) << two.Message();
  core::SqlPool& host = servers_->HostPool();
  for (const auto& t : dbserver::testing::FixtureTables()) {
    if (t.db != dbserver::testing::kShopDb || t.engine == "MEMORY") continue;
    SCOPED_TRACE(t.table);
    const std::string backup_sum = Checksum(servers_->BackupPool(), "shop", t.table);
    EXPECT_NE(backup_sum, "");
    EXPECT_EQ(Checksum(host, "shop_old", t.table), backup_sum);
  }
  EXPECT_EQ(Rows(host, "SHOW GRANTS FOR 'shopuser'@'%'").back(),
            "GRANT SELECT, INSERT, LOCK TABLES ON `shop_old`.* TO `shopuser`@`%`");

  // Again: the database and the users are there now, and are replaced.
  panel.journal.clear();
  one = RecoverDatabasesPhaseOne(run, servers_->started(), selection, Webspace());
  ASSERT_FALSE(one.err) << one.err.Message();
  EXPECT_EQ(panel.journal.size(), 6u);
}

TEST_F(PleskDatabaseRestore, NothingWithoutADatabaseSelectionAndStopsAtAMissingGrant) {
  SqlDatabasePanel panel(servers_->HostPool());
  const DatabaseRestoreContext run{&servers_->fs(), &servers_->config(), &servers_->backup(),
                                   &servers_->events(), &panel};
  RestoreWebSpace selection;
  selection.Id = 7;
  PhaseOneResult none = RecoverDatabasesPhaseOne(run, servers_->started(), selection, Webspace());
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.tables.empty());
  EXPECT_TRUE(panel.journal.empty());

  // "stranger" of webspace 10 has no grant on shop in the backup.
  WebSpace other = Webspace();
  other.Id = 10;
  const base::Error err = RecoverDatabaseUsers(run, "shop_x", "shop", other, 0);
  EXPECT_TRUE(err.Message().starts_with("failed to read grants for user stranger: "))
      << err.Message();
}

}  // namespace
}  // namespace agent::plesk
