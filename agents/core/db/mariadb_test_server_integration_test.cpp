/*
 * Starts a throw-away MariaDB server and checks its whole life from outside: the mariadb client
 * reaches it as root over the socket and as a new user over TCP, and its directory is gone once
 * the server object is destroyed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "agents/core/db/testing/mariadb_test_server.h"
#include "agents/exec/backend.h"
#include "agents/exec/run.h"

namespace agent::core::testing {
namespace {

TEST(MariadbTestServer, ServesSqlOverSocketAndTcpThenCleansUp) {
  setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
  MariadbTestServerOptions options;
  options.init_sql = "CREATE USER 'probe'@'127.0.0.1' IDENTIFIED BY 'pw';";
  options.tcp = true;
  auto server = MariadbTestServer::Start(options);
  ASSERT_TRUE(server.ok()) << server.error().Message();
  // Copied now, since the server object no longer exists when the path is checked.
  const std::string base_dir = (*server)->BaseDir();

  auto over_socket = exec::RunCommand(
      "mariadb", {"--no-defaults", "-S", (*server)->SocketPath(), "-uroot", "-N", "-e",
                  "SELECT COUNT(*) FROM mysql.global_priv WHERE User='probe'"});
  ASSERT_TRUE(over_socket.ok()) << over_socket.error().Message();
  // One row shows that init_sql had run by the time Start returned.
  EXPECT_EQ(*over_socket, "1\n");

  ASSERT_GT((*server)->TcpPort(), 0);
  // The password goes through the environment here only because this is a throw-away server.
  auto over_tcp = exec::Command(
      "mariadb", {"--no-defaults", "-h127.0.0.1", "-P" + std::to_string((*server)->TcpPort()),
                  "-uprobe", "-N", "-e", "SELECT 7"});
  // Takes the command's environment first, so that the password is added to it.
  over_tcp->env = over_tcp->Environ();
  over_tcp->env->push_back("MYSQL_PWD=pw");
  std::string out;
  ASSERT_FALSE(over_tcp->CombinedOutput(out)) << out;
  EXPECT_EQ(out, "7\n");

  ASSERT_FALSE((*server)->Stop());
  server->reset();
  struct stat st;
  EXPECT_NE(::stat(base_dir.c_str(), &st), 0);
}

}  // namespace
}  // namespace agent::core::testing
