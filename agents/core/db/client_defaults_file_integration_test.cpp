/*
 * Starts a real MariaDB server with an oddly named account and checks that the client program logs
 * in through the written option file, which then goes with its object.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "agents/base/testing/temp_dir.h"
#include "agents/core/db/client_defaults_file.h"
#include "agents/core/db/testing/mariadb_test_server.h"
#include "agents/exec/run.h"

namespace agent::core {
namespace {

TEST(ClientDefaultsFile, HandsAwkwardCredentialsToTheRealClient) {
  setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
  // Blanks, "#", ";", quotes and a backslash: each breaks a naive option file.
  const std::string password = "p\"a\\ss #w;rd 'x";
  std::string sql_password;
  for (char c : password) {
    // Inside a single-quoted SQL literal a quote and a backslash are doubled: the tail \ss #w;rd
    // 'x becomes \\ss #w;rd ''x, and the server stores the original.
    if (c == '\'' || c == '\\') sql_password += c;
    sql_password += c;
  }
  testing::MariadbTestServerOptions options;
  options.init_sql = "CREATE USER 'odd'@'localhost' IDENTIFIED BY '" + sql_password + "';";
  auto server = testing::MariadbTestServer::Start(options);
  ASSERT_TRUE(server.ok()) << server.error().Message();

  base::testing::TempDir dir;
  base::OsFileSystem fs;
  std::string path;
  {
    // Host and port stay empty, so the file has no such keys and the client connects through the
    // socket.
    auto cnf = ClientDefaultsFile::Create(fs, dir.path(), {"odd", password, "", ""},
                                          (*server)->SocketPath());
    ASSERT_TRUE(cnf.ok()) << cnf.error().Message();
    path = (*cnf)->Path();
    EXPECT_EQ(fs.Stat(path)->Perm(), 0600u);

    auto who =
        exec::RunCommand("mariadb", {(*cnf)->Argument(), "-N", "-e", "SELECT CURRENT_USER()"});
    ASSERT_TRUE(who.ok()) << who.error().Message();
    // With -N the client prints no column header, so the account is the whole output.
    EXPECT_EQ(*who, "odd@localhost\n");
  }
  EXPECT_FALSE(fs.Stat(path).ok());  // removed with the object
}

}  // namespace
}  // namespace agent::core
