// An account's databases from the private server on a backup into a host server, both real, with
// the panel's database calls scripted to do on the host what the panel does: a database comes back
// with its tables, its users log in with their backup passwords (under a new account name too),
// a renamed database with a suffix keeps the host's grants, the users of the live database
// beside a suffixed one stay, and a database of every kind of object is the backup's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/base/scope_exit.h"
#include "agents/core/db/db.h"
#include "agents/cpanel/database_restore.h"
#include "agents/dbserver/testing/fingerprinted_database.h"
#include "agents/dbserver/testing/recovery_test_fixture.h"
#include "agents/ovra/event_logger.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace agent::cpanel {
namespace {

using nlohmann::json;
using panel_testing::JsonReply;
using panel_testing::PanelSandbox;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using Argv = std::vector<std::string>;

const ovra::VersionInfo kVersion{"1.2.3", "45", "2026-12-01", "abc123", "main"};
constexpr char kWpPassword[] = "wp-Secret1";
// The placeholder password as a configuration sets it.
constexpr char kPlaceholder[] = "filler!Key77x";

// The account's database and users on the backup, as the panel makes them.
constexpr const char* kBackupSql[] = {
    "CREATE DATABASE alice_shop",
    "CREATE TABLE alice_shop.orders (id INT PRIMARY KEY, item VARCHAR(32)) ENGINE=InnoDB",
    "INSERT INTO alice_shop.orders SELECT seq, CONCAT('order ', seq) FROM alice_shop.seq_1_to_300",
    "CREATE TABLE alice_shop.visits (id INT, page VARCHAR(32)) ENGINE=MyISAM",
    "INSERT INTO alice_shop.visits SELECT seq, CONCAT('/p', seq) FROM alice_shop.seq_1_to_40",
    "CREATE USER 'alice_wp'@'localhost' IDENTIFIED BY 'wp-Secret1'",
    "GRANT SELECT, INSERT, UPDATE ON `alice\\_shop`.* TO 'alice_wp'@'localhost'",
    "CREATE USER 'alice'@'localhost' IDENTIFIED BY 'acct-Secret5'",
    "GRANT ALL ON `alice\\_shop`.* TO 'alice'@'localhost'",
    "CREATE USER 'guest'@'localhost'",
    "GRANT SELECT ON `alice\\_shop`.* TO 'guest'@'localhost'",
    "FLUSH TABLES",
};

json UapiOk() { return JsonReply({{"result", {{"status", 1}, {"errors", nullptr}}}}); }

// A uapi reply that runs `sql` on the host first.
json UapiOkAfter(const std::string& sql) {
  json reply = UapiOk();
  reply["effects"] = {{{"sql", sql}}};
  return reply;
}

class AccountDatabaseTest : public dbserver::testing::RecoveryServersTest {
 protected:
  static void SetUpTestSuite() {
    RecoveryServersTest::SetUpTestSuite();
    if (servers_ == nullptr) return;
    for (const char* sql : kBackupSql) Exec(servers_->BackupPool(), sql);
  }

  void SetUp() override {
    RecoveryServersTest::SetUp();
    if (HasFatalFailure()) return;
    auto events = ovra::NewEventLogger(fs_, "Velmora Quill Agent", &kVersion, "CPANEL", "110",
                                       tmp_.Join("events.log"));
    ASSERT_TRUE(events.ok()) << events.error().Message();
    events_ = std::move(*events);
    static_cast<restoreenv::RestoreConfigBase&>(config_) = servers_->config();
  }
  void TearDown() override {
    if (events_) ovra::CloseEvents(*events_);
  }

  // Places the panel stand-ins; `replies` come before the generic ones.
  void Enter(json replies) {
    replies["dbindex"] = json::object();
    replies["uapi *"] = UapiOk();
    const json state = {
        {"sql_client", {"mariadb", "--socket=" + servers_->host_socket(), "--user=root"}},
        {"replies", replies}};
    if (!sandbox_.Dir().empty()) return sandbox_.SetState(state);
    ASSERT_EQ(sandbox_.Enter(state), "");
  }

  // The first pass for the entry, then phase two.
  base::Error Restore(const AccountParams& params, const Account& backup, const Account& host,
                      const std::string& placeholder = kPlaceholder) {
    auto databases = NewAccountDatabaseRestore(fs_, *events_, placeholder);
    ContextResult one =
        databases->FirstPass(servers_->started(), config_, {}, "1001", params, backup, host);
    if (one.err) return one.err;
    return databases->PhaseTwo(one.ctx, config_);
  }

  static Account BackupAccount() {
    Account a;
    a.Name = "alice";
    a.DBs = {{"mysql", "alice_shop"}};
    return a;
  }

  // Whether `user` logs into the host with `password` and reads `table`.
  bool CanRead(const std::string& user, const std::string& password, const std::string& table) {
    auto pool = core::NewDBConnection(user, password, "", "", servers_->host_socket());
    if (!pool) return false;
    auto rows = (*pool)->Query(nullptr, "SELECT COUNT(*) FROM " + table);
    (void)(*pool)->Close();
    return rows.ok();
  }

  base::OsFileSystem fs_;
  base::testing::TempDir tmp_;
  std::unique_ptr<ovra::EventLogger> events_;
  RestoreConfig config_;
  PanelSandbox sandbox_;
};

TEST_F(AccountDatabaseTest, TheDatabaseComesBackAndItsUsersLogInWithTheirBackupPasswords) {
  // A user of the database that the backup does not know goes.
  Exec(servers_->HostPool(), "CREATE USER 'alice_stale'@'localhost'");
  Exec(servers_->HostPool(), "GRANT SELECT ON `alice\\_shop`.* TO 'alice_stale'@'localhost'");
  Enter({{"uapi --output=json --user=alice Mysql delete_database name=alice_shop",
          UapiOkAfter("DROP DATABASE IF EXISTS alice_shop")},
         {"uapi --output=json --user=alice Mysql create_database name=alice_shop",
          UapiOkAfter("CREATE DATABASE alice_shop")},
         {std::string("uapi --output=json --user=alice Mysql create_user name=alice_wp password=") +
              kPlaceholder,
          UapiOkAfter(std::string("CREATE USER 'alice_wp'@'localhost' IDENTIFIED BY '") +
                      kPlaceholder + "'")}});
  AccountParams params;
  params.Databases = std::vector<std::string>{};  // every database of the account
  params.RecoverDbUsers = true;
  Account host;
  host.Name = "alice";
  ASSERT_EQ(Restore(params, BackupAccount(), host).Message(), "");

  auto& backup_pool = servers_->BackupPool();
  auto& host_pool = servers_->HostPool();
  for (const char* table : {"orders", "visits"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Checksum(host_pool, "alice_shop", table), Checksum(backup_pool, "alice_shop", table));
    EXPECT_NE(Checksum(host_pool, "alice_shop", table), "");
  }
  EXPECT_TRUE(CanRead("alice_wp", kWpPassword, "alice_shop.orders"));
  EXPECT_FALSE(CanRead("alice_wp", kPlaceholder, "alice_shop.orders"));
  EXPECT_THAT(Rows(host_pool, "SELECT User FROM mysql.user WHERE User='alice_stale'"),
              ElementsAre());

  const auto journal = sandbox_.Journal();
  // Only users with the account's prefix are made through the panel; the backup's grants go to
  // every user of the database.
  for (const Argv& call : journal) {
    if (call.size() > 5 && call[4] == "create_user") {
      EXPECT_EQ(call[5], "name=alice_wp");
    }
  }
  EXPECT_THAT(journal, Contains(Argv{"uapi", "--user=alice", "Mysql", "set_privileges_on_database",
                                     "user=guest", "database=alice_shop", "privileges=SELECT",
                                     "--output=json"}));
  EXPECT_THAT(journal, Contains(Argv{"uapi", "--user=alice", "Mysql", "revoke_access_to_database",
                                     "user=alice_stale", "database=alice_shop", "--output=json"}));
  EXPECT_THAT(journal, Contains(Argv{"dbindex"}));
}

// Without a configured placeholder each recreated user gets a random one: a run killed before the
// stored password is loaded leaves no known password behind.
TEST_F(AccountDatabaseTest, WithoutAConfiguredPlaceholderUsersAreCreatedWithRandomPasswords) {
  Enter({{"uapi --output=json --user=alice Mysql delete_database name=alice_shop",
          UapiOkAfter("DROP DATABASE IF EXISTS alice_shop")},
         {"uapi --output=json --user=alice Mysql create_database name=alice_shop",
          UapiOkAfter("CREATE DATABASE alice_shop")}});
  std::vector<std::string> passwords;
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    AccountParams params;
    params.Databases = std::vector<std::string>{"alice_shop"};
    params.RecoverDbUsers = true;
    ASSERT_EQ(Restore(params, BackupAccount(), BackupAccount(), "").Message(), "");
    std::string last;
    for (const Argv& call : sandbox_.Journal()) {
      if (call.size() > 6 && call[4] == "create_user") last = call[6];
    }
    passwords.push_back(last);
    EXPECT_TRUE(CanRead("alice_wp", kWpPassword, "alice_shop.orders"));
  }
  ASSERT_EQ(passwords.size(), 2u);
  EXPECT_NE(passwords[0], passwords[1]);
  for (const std::string& password : passwords) {
    EXPECT_THAT(password, ::testing::MatchesRegex("password=.{20,}"));
    EXPECT_NE(password, std::string("password=") + kPlaceholder);
  }
}

TEST_F(AccountDatabaseTest, ARenamedDatabaseWithASuffixKeepsTheHostGrants) {
  Exec(servers_->HostPool(), "CREATE DATABASE bob_shop_old");
  Exec(servers_->HostPool(), "CREATE TABLE bob_shop_old.leftover (id INT)");
  Exec(servers_->HostPool(), "CREATE USER 'bob_ro'@'localhost' IDENTIFIED BY 'ro-Pass2'");
  Exec(servers_->HostPool(), "GRANT SELECT ON `bob\\_shop\\_old`.* TO 'bob_ro'@'localhost'");
  Enter({{"uapi --output=json --user=bob Mysql delete_database name=bob_shop_old",
          UapiOkAfter("DROP DATABASE IF EXISTS bob_shop_old")},
         {"uapi --output=json --user=bob Mysql create_database name=bob_shop_old",
          UapiOkAfter("CREATE DATABASE bob_shop_old")}});
  AccountParams params;
  params.Databases = std::vector<std::string>{"alice_shop"};
  params.DatabaseSuffix = "_old";
  Account host;
  host.Name = "bob";
  ASSERT_EQ(Restore(params, BackupAccount(), host).Message(), "");

  auto& host_pool = servers_->HostPool();
  EXPECT_EQ(Checksum(host_pool, "bob_shop_old", "orders"),
            Checksum(servers_->BackupPool(), "alice_shop", "orders"));
  EXPECT_THAT(Rows(host_pool, "SHOW TABLES FROM bob_shop_old"), ElementsAre("orders", "visits"));
  EXPECT_TRUE(CanRead("bob_ro", "ro-Pass2", "bob_shop_old.orders"));
  const auto journal = sandbox_.Journal();
  EXPECT_THAT(journal, Contains(Argv{"uapi", "--user=bob", "Mysql", "set_privileges_on_database",
                                     "user=bob_ro", "database=bob_shop_old", "privileges=SELECT",
                                     "--output=json"}));
  for (const Argv& call : journal) EXPECT_THAT(call, Not(Contains("create_user")));
}

// Under a new account name (with and without a suffix) the users come back under the new prefix
// with their backup passwords and their grants on the host database; the old names on the host,
// perhaps another account's, keep their own passwords and grants.
TEST_F(AccountDatabaseTest, RenamedUsersLogInWithTheirBackupPasswords) {
  struct Case {
    const char* account;
    const char* suffix;
    const char* database;  // on the host
  };
  for (const Case& c : {Case{"carol", "", "carol_shop"}, Case{"dave", "_v2", "dave_shop_v2"}}) {
    SCOPED_TRACE(c.database);
    const std::string account = c.account, database = c.database, user = account + "_wp";
    auto& host_pool = servers_->HostPool();
    Exec(host_pool, "CREATE OR REPLACE USER 'alice'@'localhost' IDENTIFIED BY 'acct-Host4'");
    Exec(host_pool, "CREATE OR REPLACE USER 'alice_wp'@'localhost' IDENTIFIED BY 'wp-Host3'");
    Exec(host_pool, "GRANT SELECT ON `alice\\_shop`.* TO 'alice_wp'@'localhost'");
    const std::string uapi = "uapi --output=json --user=" + account + " Mysql ";
    Enter({{uapi + "delete_database name=" + database,
            UapiOkAfter("DROP DATABASE IF EXISTS " + database)},
           {uapi + "create_database name=" + database, UapiOkAfter("CREATE DATABASE " + database)},
           {uapi + "create_user name=" + user + " password=" + kPlaceholder,
            UapiOkAfter("CREATE USER '" + user + "'@'localhost' IDENTIFIED BY '" + kPlaceholder +
                        "'")}});
    AccountParams params;
    params.Databases = std::vector<std::string>{"alice_shop"};
    params.RecoverDbUsers = true;
    params.DatabaseSuffix = c.suffix;
    Account host;
    host.Name = account;
    const size_t earlier_calls = sandbox_.Journal().size();
    ASSERT_EQ(Restore(params, BackupAccount(), host).Message(), "");

    EXPECT_TRUE(CanRead(user, kWpPassword, database + ".orders"));
    EXPECT_FALSE(CanRead(user, kPlaceholder, database + ".orders"));
    EXPECT_THAT(Rows(host_pool,
                     "SELECT Db, Select_priv, Insert_priv, Update_priv, Delete_priv "
                     "FROM mysql.db WHERE User='" +
                         user + "'"),
                ElementsAre(EscapeDatabaseName(database) + "|Y|Y|Y|N"));
    // A user without the account's prefix keeps its name and gets its grant on the host database.
    EXPECT_TRUE(CanRead("guest", "", database + ".orders"));
    // The old names keep what the host gave them.
    EXPECT_TRUE(CanRead("alice_wp", "wp-Host3", "information_schema.schemata"));
    EXPECT_FALSE(CanRead("alice_wp", kWpPassword, "information_schema.schemata"));
    EXPECT_FALSE(CanRead("alice_wp", "wp-Host3", database + ".orders"));
    EXPECT_TRUE(CanRead("alice", "acct-Host4", "information_schema.schemata"));
    EXPECT_FALSE(CanRead("alice", "acct-Host4", database + ".orders"));
    EXPECT_THAT(Rows(host_pool, "SELECT User FROM mysql.user WHERE User LIKE '" + account + "%'"),
                ElementsAre(user));
    const std::vector<Argv> calls = sandbox_.Journal();
    for (size_t i = earlier_calls; i < calls.size(); ++i) {
      if (calls[i].size() > 5 && calls[i][4] == "create_user") {
        EXPECT_EQ(calls[i][5], "name=" + user);
      }
    }
  }
}

// Restored beside the live database (a suffix), the users of the live one stay: only the users
// left on the restored name give way.
TEST_F(AccountDatabaseTest, ASuffixedRestoreLeavesTheLiveDatabasesUsersAlone) {
  auto& host_pool = servers_->HostPool();
  Exec(host_pool, "CREATE OR REPLACE USER 'alice_live'@'localhost' IDENTIFIED BY 'live-Pass6'");
  Exec(host_pool, "GRANT SELECT ON `alice\\_shop`.* TO 'alice_live'@'localhost'");
  Exec(host_pool, "CREATE OR REPLACE USER 'alice_left'@'localhost'");
  Exec(host_pool, "GRANT SELECT ON `alice\\_shop\\_copy`.* TO 'alice_left'@'localhost'");
  Enter({{"uapi --output=json --user=alice Mysql delete_database name=alice_shop_copy",
          UapiOkAfter("DROP DATABASE IF EXISTS alice_shop_copy")},
         {"uapi --output=json --user=alice Mysql create_database name=alice_shop_copy",
          UapiOkAfter("CREATE DATABASE alice_shop_copy")},
         {std::string("uapi --output=json --user=alice Mysql create_user name=alice_wp password=") +
              kPlaceholder,
          UapiOkAfter(
              std::string("CREATE USER IF NOT EXISTS 'alice_wp'@'localhost' IDENTIFIED BY '") +
              kPlaceholder + "'")}});
  AccountParams params;
  params.Databases = std::vector<std::string>{"alice_shop"};
  params.RecoverDbUsers = true;
  params.DatabaseSuffix = "_copy";
  ASSERT_EQ(Restore(params, BackupAccount(), BackupAccount()).Message(), "");
  EXPECT_TRUE(CanRead("alice_live", "live-Pass6", "information_schema.schemata"));
  EXPECT_THAT(Rows(host_pool, "SELECT User FROM mysql.user WHERE User='alice_left'"),
              ElementsAre());
  EXPECT_TRUE(CanRead("alice_wp", kWpPassword, "information_schema.schemata"));
}

// The backup's tables load beside the live ones: a run that stops before its load ends (killed
// after the first pass) leaves the live rows, and the next run puts the backup's in place.
TEST_F(AccountDatabaseTest, ARunStoppedBeforeItsLoadEndsLeavesTheLiveRows) {
  auto& host_pool = servers_->HostPool();
  Exec(host_pool, "DROP DATABASE IF EXISTS alice_shop");
  Exec(host_pool, "CREATE DATABASE alice_shop");
  Exec(host_pool, "CREATE TABLE alice_shop.orders (id INT PRIMARY KEY, item VARCHAR(32))");
  Exec(host_pool, "INSERT INTO alice_shop.orders VALUES (1, 'live')");
  Enter({{"uapi --output=json --user=alice Mysql delete_database name=alice_shop",
          UapiOkAfter("DROP DATABASE IF EXISTS alice_shop")},
         {"uapi --output=json --user=alice Mysql create_database name=alice_shop",
          UapiOkAfter("CREATE DATABASE alice_shop")}});
  AccountParams params;
  params.Databases = std::vector<std::string>{"alice_shop"};
  {
    auto databases = NewAccountDatabaseRestore(fs_, *events_, kPlaceholder);
    ContextResult one = databases->FirstPass(servers_->started(), config_, {}, "1001", params,
                                             BackupAccount(), BackupAccount());
    ASSERT_EQ(one.err.Message(), "");
  }
  EXPECT_THAT(Rows(host_pool, "SELECT item FROM alice_shop.orders"), ElementsAre("live"));

  ASSERT_EQ(Restore(params, BackupAccount(), BackupAccount()).Message(), "");
  for (const char* table : {"orders", "visits"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Checksum(host_pool, "alice_shop", table),
              Checksum(servers_->BackupPool(), "alice_shop", table));
  }
}

// A database of every kind of object comes back through the panel's road as the backup has it, by
// each route, under its own name and under a suffix (dbserver/testing/fingerprint.h).
TEST_F(AccountDatabaseTest, EveryObjectOfADatabaseComesBackByEachRouteAndName) {
  auto& backup_pool = servers_->BackupPool();
  auto& host_pool = servers_->HostPool();
  base::ScopeExit drop([&] {
    for (const std::string& sql : dbserver::testing::DropFingerprintedDatabase()) {
      (void)backup_pool.Exec(nullptr, sql);
    }
    for (const char* db : {"fingerprinted", "fingerprinted_r"}) {
      (void)host_pool.Exec(nullptr, std::string("DROP DATABASE IF EXISTS ") + db);
    }
  });
  Run(backup_pool, dbserver::testing::MakeFingerprintedDatabase());
  if (HasFatalFailure()) return;
  const auto backup_print = Fingerprint(backup_pool, dbserver::testing::kFingerprintedDatabase);
  ASSERT_EQ(backup_print.size(), dbserver::testing::kFingerprintedLines);
  Account account = BackupAccount();
  account.DBs = {{"mysql", dbserver::testing::kFingerprintedDatabase}};
  for (const bool legacy : {false, true}) {
    for (const std::string suffix : {"", "_r"}) {
      const std::string target = dbserver::testing::kFingerprintedDatabase + suffix;
      SCOPED_TRACE(target + (legacy ? ", one dump" : ", each table's route"));
      Enter({{"uapi --output=json --user=alice Mysql delete_database name=" + target,
              UapiOkAfter("DROP DATABASE IF EXISTS " + target)},
             {"uapi --output=json --user=alice Mysql create_database name=" + target,
              UapiOkAfter("CREATE DATABASE " + target)}});
      config_.LegacyDBRestore = legacy;
      AccountParams params;
      params.Databases = std::vector<std::string>{dbserver::testing::kFingerprintedDatabase};
      params.DatabaseSuffix = suffix;
      ASSERT_EQ(Restore(params, account, account).Message(), "");
      ExpectSameFingerprint(Fingerprint(host_pool, target), backup_print);
    }
  }
}

TEST_F(AccountDatabaseTest, SkippedOrUnselectedDatabasesStartNothing) {
  Enter(json::object());
  auto databases = NewAccountDatabaseRestore(fs_, *events_, "");
  const base::ContextPtr fresh = base::Context::Background();
  AccountParams skipped;
  skipped.Databases = std::vector<std::string>{};
  skipped.SkipAccountDBs = true;
  for (const AccountParams& params : {AccountParams(), skipped}) {
    ContextResult r =
        databases->FirstPass(fresh, config_, {}, "1001", params, BackupAccount(), BackupAccount());
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.ctx, fresh);
  }
  EXPECT_THAT(sandbox_.Journal(), ElementsAre());
}

}  // namespace
}  // namespace agent::cpanel
