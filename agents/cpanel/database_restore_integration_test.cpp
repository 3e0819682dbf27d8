// Dropping and re-creating a host database against a private MariaDB server and the panel
// stand-ins: a database the panel cannot drop is dropped through SQL, whatever its name holds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/base/testing/temp_dir.h"
#include "agents/core/db/db.h"
#include "agents/core/db/testing/mariadb_suite_test.h"
#include "agents/cpanel/database_restore.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace agent::cpanel {
namespace {

using core::testing::MariadbSuiteTest;
using core::testing::MariadbTestServerOptions;
using panel_testing::JsonReply;
using panel_testing::PanelSandbox;

// Passing itself as the template argument lets the base reach the static ServerOptions below. The
// tests work on differently named databases (alice_shop, odd`name, carol_blog, bob_new), so a drop
// in one does not disturb another.
class DeleteAndCreateTest : public MariadbSuiteTest<DeleteAndCreateTest> {
 public:
  static MariadbTestServerOptions ServerOptions() {
    MariadbTestServerOptions options;
    // A doubled backtick inside a quoted identifier stands for one, so the second database is
    // really named odd`name. Both get a table because the table, unlike the database, does not
    // come back when the name is created anew.
    options.init_sql =
        "CREATE DATABASE `alice_shop`;\nCREATE TABLE `alice_shop`.orders (id INT);\n"
        "CREATE DATABASE `odd``name`;\nCREATE TABLE `odd``name`.t (id INT);\n";
    return options;
  }

 protected:
  void SetUp() override {
    MariadbSuiteTest::SetUp();
    // A fatal failure in the base only ends the base's SetUp, so without this check the lines
    // below would go on to use server_.
    if (HasFatalFailure()) return;
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    ASSERT_FALSE(fs_.MkdirAll(server_->BaseDir() + "/etc", 0755));
    // The paths in this file leave out the base directory, which NewDB is given separately.
    ASSERT_FALSE(base::WriteFile(
        fs_, server_->BaseDir() + "/etc/my.cnf",
        "[mysqld]\ndatadir=/data\nsocket=/mysqld.sock\n[client]\nuser=root\n", 0600));
    auto db = core::NewDB(fs_, server_->BaseDir(), nullptr);
    ASSERT_TRUE(db.ok()) << db.error().Message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped early, and db_ is still null then.
    if (db_) db_->Close();
  }

  // False means that the schema or just the table is missing. The names are bound as parameters,
  // so one holding a backtick needs no quoting here.
  bool TableExists(const std::string& schema, const std::string& table) {
    auto pool = db_->Handler();
    EXPECT_TRUE(pool.ok());
    auto rows = (*pool)->Query(base::Context::Background(),
                               "SELECT 1 FROM information_schema.tables WHERE table_schema=? AND "
                               "table_name=?",
                               {schema, table});
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    const bool found = (*rows)->Next();
    core::CloseRows(**rows);
    return found;
  }

  base::OsFileSystem fs_;
  std::unique_ptr<core::DbConfig> db_;
  PanelSandbox sandbox_;
};

TEST_F(DeleteAndCreateTest, APanelFailureFallsBackToSqlWithAQuotedName) {
  const nlohmann::json ok = {{"result", {{"status", 1}, {"errors", nullptr}, {"data", nullptr}}}};
  // Only the delete call fails; the wildcard answers the other uapi calls, the create included,
  // with status 1.
  ASSERT_EQ(sandbox_.Enter({{"replies",
                             {{"uapi --output=json --user=alice Mysql delete_database "
                               "name=alice_shop",
                               {{"exit", 1}, {"stderr", "cpsrvd down"}}},
                              {"uapi *", JsonReply(ok)}}}}),
            "");
  ASSERT_TRUE(TableExists("alice_shop", "orders"));
  ASSERT_EQ(DeleteAndCreateDatabase(fs_, *db_, "alice_shop", "alice").Message(), "");
  // These replies carry no effects on the server, so the fallback, not the panel, removed the
  // table.
  EXPECT_FALSE(TableExists("alice_shop", "orders"));
  // The last call is the create, which shows that the panel is still asked for it after its delete
  // failed.
  EXPECT_THAT(sandbox_.Journal().back(),
              ::testing::ElementsAre("uapi", "--output=json", "--user=alice", "Mysql",
                                     "create_database", "name=alice_shop"));

  // No account: SQL only, with the name quoted.
  ASSERT_TRUE(TableExists("odd`name", "t"));
  ASSERT_EQ(DeleteAndCreateDatabase(fs_, *db_, "odd`name", "").Message(), "");
  EXPECT_FALSE(TableExists("odd`name", "t"));
}

TEST_F(DeleteAndCreateTest, APanelReplyCanRunSqlOnTheHost) {
  const nlohmann::json ok = {{"result", {{"status", 1}, {"errors", nullptr}, {"data", nullptr}}}};
  nlohmann::json create = JsonReply(ok);
  create["effects"] = {
      {{"sql", "CREATE DATABASE carol_blog; CREATE TABLE carol_blog.t (id INT);"}}};
  ASSERT_EQ(sandbox_.Enter(
                {{"sql_client", {"mariadb", "--socket=" + server_->SocketPath(), "--user=root"}},
                 {"replies",
                  {{"uapi --output=json --user=carol Mysql create_database "
                    "name=carol_blog",
                    create},
                   {"uapi *", JsonReply(ok)}}}}),
            "");
  // Checked beforehand so that finding the table afterwards proves the reply's SQL ran.
  ASSERT_FALSE(TableExists("carol_blog", "t"));
  ASSERT_EQ(DeleteAndCreateDatabase(fs_, *db_, "carol_blog", "carol").Message(), "");
  EXPECT_TRUE(TableExists("carol_blog", "t"));
}

TEST_F(DeleteAndCreateTest, APanelThatDoesNotKnowTheDatabaseIsNoFailure) {
  // The delete reply is plain text instead of JSON and says that the database is unknown. Making
  // the create fail with "quota" then shows how far the call got.
  ASSERT_EQ(sandbox_.Enter({{"replies",
                             {{"uapi --output=json --user=bob Mysql delete_database name=bob_new",
                               {{"stdout", "bob does not control a MySQL database named bob_new"}}},
                              {"uapi *", {{"exit", 1}, {"stderr", "quota"}}}}}}),
            "");
  base::Error err = DeleteAndCreateDatabase(fs_, *db_, "bob_new", "bob");
  // The error names the create step, so the delete's answer was passed over and the work went on.
  EXPECT_THAT(err.Message(), ::testing::StartsWith("createMysqlDatabase(bob, bob_new): "));
}

}  // namespace
}  // namespace agent::cpanel
