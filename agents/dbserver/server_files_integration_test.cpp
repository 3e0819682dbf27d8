// The file-per-table question against a real server, with the setting switched both ways.
#include <gtest/gtest.h>

#include "agents/core/db/db.h"
#include "agents/core/db/testing/mariadb_suite_test.h"
#include "agents/dbserver/server_files.h"

namespace agent::dbserver {
namespace {

class FilePerTableTest : public core::testing::MariadbSuiteTest<FilePerTableTest> {
 public:
  static core::testing::MariadbTestServerOptions ServerOptions() { return {}; }
};

TEST_F(FilePerTableTest, FollowsTheServersGlobalSetting) {
  auto pool = core::NewDBConnection("root", "", "", "", server_->SocketPath());
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  for (const bool on : {true, false, true}) {
    ASSERT_TRUE((*pool)
                    ->Exec(nullptr, on ? "SET GLOBAL innodb_file_per_table = ON"
                                       : "SET GLOBAL innodb_file_per_table = OFF")
                    .ok());
    auto per_table = InnoDBFilePerTableCheck(**pool);
    ASSERT_TRUE(per_table.ok()) << per_table.error().Message();
    EXPECT_EQ(*per_table, on);
  }
}

}  // namespace
}  // namespace agent::dbserver
