// Databases that belong to no account are made and dropped through SQL on the host's pool.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "agents/core/db/sql.h"
#include "agents/core/db/testing/mariadb_test_server.h"
#include "agents/cpanel/panel_tools.h"

namespace agent::cpanel {
namespace {

// Reads the names back from the server itself, so the test does not rely on what the operations
// report. A failed query is recorded as a test failure and gives an empty set.
std::set<std::string> Databases(core::SqlPool& pool) {
  std::set<std::string> names;
  auto rows = pool.Query(base::Context::Background(), "SHOW DATABASES");
  EXPECT_TRUE(rows.ok());
  if (!rows.ok()) return names;
  while ((*rows)->Next()) names.insert(*(*rows)->Value(0));
  return names;
}

TEST(PanelToolsSql, DatabaseOfNoAccountIsCreatedAndDroppedThroughSql) {
  ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
  auto server = core::testing::MariadbTestServer::Start();
  ASSERT_TRUE(server.ok()) << server.error().Message();
  core::SqlParams params;
  params.user = "root";
  // Connects through the test server's own socket, so no host or port is needed.
  params.socket = (*server)->SocketPath();
  auto pool = core::SqlPool::Open(params);
  ASSERT_TRUE(pool.ok()) << pool.error().Message();

  // The backtick would end a badly quoted identifier. Finding both this exact name and "mysql"
  // afterwards shows that the whole text was taken as one name.
  const std::string odd = "odd`name; DROP DATABASE mysql";
  ASSERT_FALSE(CreateMysqlDatabase("", odd, **pool));
  ASSERT_FALSE(CreateMysqlDatabase("", odd, **pool));  // already there: no error
  EXPECT_TRUE(Databases(**pool).contains(odd));
  EXPECT_TRUE(Databases(**pool).contains("mysql"));

  // The name is bound as a parameter here, so it needs no quoting.
  auto charset =
      (**pool).Query(base::Context::Background(),
                     "SELECT DEFAULT_CHARACTER_SET_NAME FROM information_schema.SCHEMATA "
                     "WHERE SCHEMA_NAME = ?",
                     {odd});
  ASSERT_TRUE(charset.ok());
  ASSERT_TRUE((*charset)->Next());
  // Comparing four characters accepts utf8, utf8mb3 and utf8mb4 alike.
  EXPECT_EQ((*charset)->Value(0).value_or("").substr(0, 4), "utf8");

  ASSERT_FALSE(DeleteMysqlDatabase("", odd, **pool));
  ASSERT_FALSE(DeleteMysqlDatabase("", odd, **pool));  // already gone: no error
  EXPECT_FALSE(Databases(**pool).contains(odd));
  (*pool)->Close().ok();
}

}  // namespace
}  // namespace agent::cpanel
