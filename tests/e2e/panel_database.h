#pragma once
// The sandboxed cPanel server's database as the agents find it: a private MariaDB test server
// named in /etc/mysql/my.cnf (bound over it inside the test's mount namespace, the machine's own
// option files hidden). The panel's answers on the server are `panel_testing::LocalServerReplies`.

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "agents/core/db/testing/mariadb_test_server.h"
#include "tests/e2e/restore_run.h"
#include "tests/panel/testing/panel_sandbox.h"

namespace e2e {

// Inside the test's mount namespace: `server` as the host's database server, its option file
// written in `dir`. "" on success. Undone by UnbindServerOptions (or the namespace's end).
inline std::string BindServerOptions(const std::string& dir,
                                     const agent::core::testing::MariadbTestServer& server) {
  std::ofstream(dir + "/my.cnf") << "[client]\nuser=root\nsocket=" << server.SocketPath()
                                 << "\n[mysqld]\ndatadir=" << server.DataDir()
                                 << "\nsocket=" << server.SocketPath() << "\n";
  std::ofstream(dir + "/empty") << "";
  if (::mount((dir + "/my.cnf").c_str(), "/etc/mysql/my.cnf", nullptr, MS_BIND, nullptr) != 0) {
    return "bind of /etc/mysql/my.cnf";
  }
  for (const char* hidden : {"/etc/my.cnf", "/root/.my.cnf"}) {
    if (std::filesystem::exists(hidden) &&
        ::mount((dir + "/empty").c_str(), hidden, nullptr, MS_BIND, nullptr) != 0) {
      return std::string("hiding ") + hidden;
    }
  }
  return "";
}

inline void UnbindServerOptions() {
  for (const char* file : {"/etc/mysql/my.cnf", "/etc/my.cnf", "/root/.my.cnf"}) {
    ::umount2(file, MNT_DETACH);
  }
}

// `server` killed as a host crash kills it, then a new server started on its data directory: what
// the server made durable is all the new one has.
inline agent::base::Result<std::unique_ptr<agent::core::testing::MariadbTestServer>>
CrashAndRestart(agent::core::testing::MariadbTestServer& server) {
  if (agent::base::Error err = server.Kill()) return err;
  agent::core::testing::MariadbTestServerOptions options;
  options.data_dir = server.DataDir();
  return agent::core::testing::MariadbTestServer::Start(options);
}

// A shell command that kills process `pid` at once and returns when it has gone.
inline std::string KillAndWaitCommand(const std::string& pid) {
  return "kill -9 " + pid + "; while kill -0 " + pid + "; do sleep 0.05; done";
}

}  // namespace e2e
