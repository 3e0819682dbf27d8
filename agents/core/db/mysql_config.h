#pragma once
// The configuration of a MySQL or MariaDB server as the database handle needs it: the server's
// option files under a root directory (empty: the live host; else a mounted backup), include
// directives expanded, six sections kept; and, when the files lack a data directory or a
// socket, the effective settings printed by the installed server program. Problems with the
// files themselves are logged and skipped. Not thread-safe; one reader per handle.

#include <string>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/exec/stream.h"

namespace agent::core {

struct DatabaseServer;

// One section's keys of interest; an empty text means the key is not set.
struct RestoreMysqlDConfig {
  std::string data_dir;   // "datadir"
  std::string socket;     // "socket"
  std::string log_error;  // "log-error"
  std::string pid_file;   // "pid-file"
  std::string password;   // "password"
  std::string user;       // "user"
  std::string host;       // "host"
  std::string port;       // "port"
};

class MysqlDConfig {
 public:
  RestoreMysqlDConfig mariadbd;       // [mariadbd]
  RestoreMysqlDConfig mariadb;        // [mariadb]
  RestoreMysqlDConfig mysqld;         // [mysqld]
  RestoreMysqlDConfig server;         // [server]
  RestoreMysqlDConfig client_server;  // [client-server]
  RestoreMysqlDConfig client;         // [client]

  // Each returns the first value set in its order of sections.
  std::string GetDataDir() const;     // mariadbd, mariadb, mysqld, server, client, client-server
  std::string GetSocket() const;      // the same order
  std::string GetPassword() const;    // client, client-server, mariadbd, mariadb, mysqld, server
  std::string GetClientUser() const;  // client, client-server, mariadb
  std::string GetSystemUser() const;  // mysqld, mariadbd; "mysql" when neither
  std::string GetHost() const;        // client, client-server, mariadbd, mariadb, mysqld
  std::string GetPort() const;        // client, client-server, mariadb, mariadbd, mysqld
  // Both write [mariadbd], which the two getters consult first.
  void SetDataDir(std::string value) { mariadbd.data_dir = std::move(value); }
  void SetSocket(std::string value) { mariadbd.socket = std::move(value); }
};

// Reads "etc/my.cnf", "etc/mysql/my.cnf" and "root/.my.cnf" under `root` into `config` (a later
// file wins key by key) and fills `client` from it. When the files lack a data directory or a
// socket, asks the server program (`--verbose --help`); without a server program on the host it
// warns and returns success leaving `client` as it was.
base::Error ReadMysqlConfig(base::FileSystem& fs, const std::string& root, MysqlDConfig& config,
                            DatabaseServer& client);

// The output of `app --verbose --help`, run (as root) where every file system is read-only: the
// program would open its data directory's files for writing.
base::Result<std::string> AskServerProgram(const std::string& app);

// The server program of the live host, or "mysqld/mariadbd binary not found".
base::Result<std::string> GetMysqldApp(base::FileSystem& fs);

// An executable mysqld or mariadbd in <dir>/bin, <dir>/libexec, <dir>/sbin or /usr/libexec, or "".
std::string ProbeServerBinary(base::FileSystem& fs, const std::string& dir);

// Writes the text of the option file at `path` to `out`, include directives expanded in place and
// lines without a key dropped. Only a failure to open `path` is returned; everything else is
// logged and skipped.
base::Error ReadMysqlConfigWithIncludes(base::FileSystem& fs, const std::string& root,
                                        const std::string& path, exec::Writer& out);

// The path an "!include" or "!includedir" line names: absolute ones under `root`, others beside
// the including file.
base::Result<std::string> ProcessIncludeDirective(const std::string& root,
                                                  const std::string& including_file,
                                                  const std::string& line);

}  // namespace agent::core
