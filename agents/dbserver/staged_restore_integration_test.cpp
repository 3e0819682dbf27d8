// The live tables of a database kept aside while the panel drops and re-creates it, against a
// private MariaDB server: they come back whatever the panel did.
#include <gtest/gtest.h>

#include "agents/core/db/db.h"
#include "agents/core/db/testing/mariadb_suite_test.h"
#include "agents/dbserver/staged_restore.h"

namespace agent::dbserver {
namespace {

using core::testing::MariadbSuiteTest;
using core::testing::MariadbTestServerOptions;
using Lines = std::vector<std::string>;

class KeepTablesTest : public MariadbSuiteTest<KeepTablesTest> {
 public:
  static MariadbTestServerOptions ServerOptions() { return {}; }

 protected:
  void SetUp() override {
    MariadbSuiteTest::SetUp();
    if (HasFatalFailure()) return;
    auto pool = core::NewDBConnection("root", "", "", "", server_->SocketPath());
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    pool_ = std::move(*pool);
    auto conn = pool_->Conn(nullptr);
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    conn_ = std::move(*conn);
  }
  void TearDown() override {
    conn_.reset();
    if (pool_) (void)pool_->Close();
  }

  void Exec(const std::string& sql) {
    auto done = conn_->Exec(nullptr, sql);
    ASSERT_TRUE(done.ok()) << sql << ": " << done.error().Message();
  }
  Lines Rows(const std::string& sql) {
    Lines out;
    auto rows = conn_->Query(nullptr, sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
    if (!rows.ok()) return out;
    std::vector<std::string> row;
    while ((*rows)->Next()) {
      EXPECT_FALSE((*rows)->Scan(row));
      out.push_back(row[0]);
    }
    core::CloseRows(**rows);
    return out;
  }

  std::unique_ptr<core::SqlPool> pool_;
  std::unique_ptr<core::SqlConn> conn_;
};

TEST_F(KeepTablesTest, TheLiveTablesComeBackWhateverThePanelDid) {
  const struct {
    const char* name;
    Lines panel;        // what the panel runs
    const char* error;  // what it returns
  } cases[] = {
      {"recreated", {"DROP DATABASE `live-db`", "CREATE DATABASE `live-db`"}, ""},
      {"dropped then failed", {"DROP DATABASE `live-db`"}, "panel down"},
      {"failed at once", {}, "panel down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DROP DATABASE IF EXISTS `live-db`");
    Exec("CREATE DATABASE `live-db`");
    Exec("CREATE TABLE `live-db`.t (id INT PRIMARY KEY) ENGINE=InnoDB");
    Exec("INSERT INTO `live-db`.t SELECT seq FROM `live-db`.seq_1_to_9");
    Exec("CREATE TABLE `live-db`.m (id INT) ENGINE=MyISAM");
    Exec("CREATE TRIGGER `live-db`.t_bi BEFORE INSERT ON `live-db`.t FOR EACH ROW SET @x = 1");
    Lines during;
    const base::Error err = RecreateKeepingTables(*conn_, "live-db", [&] {
      during = Rows("SHOW TABLES FROM `live-db`");
      for (const std::string& sql : c.panel) Exec(sql);
      return *c.error ? base::NewError(c.error) : base::Error();
    });
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(during, Lines{});
    EXPECT_EQ(Rows("SHOW TABLES FROM `live-db`"), (Lines{"m", "t"}));
    EXPECT_EQ(Rows("SELECT COUNT(*) FROM `live-db`.t"), Lines{"9"});
    EXPECT_EQ(Rows("SHOW DATABASES LIKE 'tarvo\\_%'"), Lines{});
  }

  // A database that is not there yet is only made.
  Exec("DROP DATABASE IF EXISTS `new-db`");
  EXPECT_FALSE(RecreateKeepingTables(*conn_, "new-db", [&] {
    Exec("CREATE DATABASE `new-db`");
    return base::Error();
  }));
  EXPECT_EQ(Rows("SHOW TABLES FROM `new-db`"), Lines{});
}

}  // namespace
}  // namespace agent::dbserver
