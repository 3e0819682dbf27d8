#pragma once
// A private MariaDB server for integration tests: a fresh data directory made by
// mariadb-install-db under a new temporary directory, reached over a unix socket (no networking
// unless a TCP port is asked for), started with a bounded wait and stopped (SIGTERM, then SIGKILL)
// when the object goes away. The operating system's root user reaches it as "root" over the socket
// (unix_socket authentication); anything else is set up with `init_sql`. Not thread-safe.
//
//   MariadbTestServerOptions options;
//   options.init_sql = "CREATE USER 'u'@'%' IDENTIFIED BY 'p';";
//   auto server = MariadbTestServer::Start(options);
//   ASSERT_TRUE(server.ok()) << server.error().Message();
//   Connect((*server)->SocketPath(), "root");

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/exec/cmd.h"

namespace agent::core::testing {

struct MariadbTestServerOptions {
  // Statements run once at start (as --init-file), each ending in ";".
  std::string init_sql;
  // Also listen on 127.0.0.1 at a free TCP port (see TcpPort).
  bool tcp = false;
  // Further mariadbd arguments.
  std::vector<std::string> extra_args;
  // Bound on the wait for the socket to accept connections.
  std::chrono::seconds start_timeout{60};
  // Run on this data directory, filled from the template when it is absent or empty, instead of
  // one inside BaseDir. It stays when the server goes: the caller owns it.
  std::string data_dir;
};

class MariadbTestServer {
 public:
  static base::Result<std::unique_ptr<MariadbTestServer>> Start(
      MariadbTestServerOptions options = {});
  // Stops the server and removes its temporary directory.
  ~MariadbTestServer();
  MariadbTestServer(const MariadbTestServer&) = delete;
  MariadbTestServer& operator=(const MariadbTestServer&) = delete;

  // The temporary directory that holds everything below.
  const std::string& BaseDir() const { return base_dir_; }
  const std::string& DataDir() const { return data_dir_; }
  const std::string& SocketPath() const { return socket_path_; }
  const std::string& PidFile() const { return pid_file_; }
  const std::string& ErrorLog() const { return error_log_; }
  // The TCP port when started with `tcp`, else 0.
  int TcpPort() const { return tcp_port_; }

  // Stops the server (SIGTERM; SIGKILL after 30 seconds) and waits for it; idempotent.
  base::Error Stop();
  // Ends the server with SIGKILL, as a crash would, and waits for it; idempotent.
  base::Error Kill();
  // A server that stops answering: SIGSTOP, returning once every thread of it has stopped (the
  // signal takes effect asynchronously: a thread already running may still answer meanwhile).
  // Resume (SIGCONT) lets it go on. Paused: whether every thread of it is stopped now, for a test
  // to tell a server that did not stay stopped from what it runs against it.
  base::Error Pause();
  base::Error Resume();
  bool Paused() const;

 private:
  MariadbTestServer() = default;
  base::Error Launch(const MariadbTestServerOptions& options);

  std::string base_dir_;
  std::string data_dir_;
  std::string socket_path_;
  std::string pid_file_;
  std::string error_log_;
  int tcp_port_ = 0;
  std::unique_ptr<exec::Cmd> server_;
};

}  // namespace agent::core::testing
