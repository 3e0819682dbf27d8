// Privilege lists read from a real server's grant table.
#include <gtest/gtest.h>

#include "agents/core/db/db.h"
#include "agents/core/db/testing/mariadb_suite_test.h"
#include "agents/dbserver/privileges.h"

namespace agent::dbserver {
namespace {

// Checks how ReadPrivileges turns a database's grant rows into a map from user to a
// comma-separated privilege list. The accounts and grants come from the SQL in the server options,
// and SetUp connects to that server as root over its socket. The tests go through Read, which
// names one user to leave out.
class PrivilegesTest : public core::testing::MariadbSuiteTest<PrivilegesTest> {
 public:
  static core::testing::MariadbTestServerOptions ServerOptions() {
    core::testing::MariadbTestServerOptions options;
    // The idle row goes straight into mysql.db with no privilege columns set, so that user is
    // listed with an empty string.
    options.init_sql =
        "CREATE USER 'acct'@'localhost';\n"
        "GRANT ALL ON `shop`.* TO 'acct'@'localhost';\n"
        "CREATE USER 'viewer'@'localhost';\n"
        "GRANT CREATE VIEW, SHOW VIEW ON `shop`.* TO 'viewer'@'localhost';\n"
        "INSERT INTO mysql.db (Host, Db, User) VALUES ('localhost', 'shop', 'idle');\n"
        "CREATE USER 'writer'@'%';\n"
        "GRANT SELECT, CREATE TEMPORARY TABLES ON `shop\\_x`.* TO 'writer'@'%';";
    return options;
  }
  void SetUp() override {
    MariadbSuiteTest::SetUp();
    auto pool = core::NewDBConnection("root", "", "", "", server_->SocketPath());
    // A fatal failure here makes gtest skip the test body, so Read never dereferences a null
    // pool_.
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    pool_ = std::move(*pool);
  }
  Privileges Read(const std::string& db, const std::string& excluded) {
    auto read = ReadPrivileges(*pool_, db, excluded);
    // Without this check, a failed read would pass for an expected empty result.
    EXPECT_TRUE(read.ok()) << read.error().Message();
    return read.ok() ? *read : Privileges{};
  }
  std::unique_ptr<core::SqlPool> pool_;
};

TEST_F(PrivilegesTest, ListsInFixedOrderLeavingTheExcludedUserOut) {
  EXPECT_EQ(Read("shop", "acct"), (Privileges{{"viewer", "SHOW VIEW,CREATE VIEW"}, {"idle", ""}}));
  // Excluding a user with no grants keeps acct, whose GRANT ALL is spelled out privilege by
  // privilege.
  EXPECT_EQ(
      Read("shop", "nobody").at("acct"),
      "SELECT,INSERT,UPDATE,DELETE,CREATE,DROP,REFERENCES,INDEX,ALTER,CREATE TEMPORARY "
      "TABLES,LOCK TABLES,CREATE ROUTINE,ALTER ROUTINE,EXECUTE,EVENT,TRIGGER,SHOW VIEW,CREATE "
      "VIEW");
  EXPECT_EQ(Read("empty", "acct"), Privileges{});
  // Names match exactly: the stored name is the escaped one.
  EXPECT_EQ(Read("shop_x", "acct"), Privileges{});
  EXPECT_EQ(Read("shop\\_x", "acct"), (Privileges{{"writer", "SELECT,CREATE TEMPORARY TABLES"}}));
}

}  // namespace
}  // namespace agent::dbserver
