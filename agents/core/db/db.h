#pragma once
// The database handle: one MySQL or MariaDB server as the agents see it: where its files lie (a
// root: empty for the live host, a backup's mount point otherwise), its configuration, how a
// client reaches it, its dialect and version, and the client and dump programs that suit it.
// Creating a handle reads configuration only; the first operation that needs SQL opens the
// connection pool, which the handle owns and closes in Close. A handle is used by one thread at
// a time; its pool may be shared by several.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/config/version.h"
#include "agents/core/db/database_server.h"
#include "agents/core/db/mysql_config.h"
#include "agents/core/db/sql.h"
#include "agents/core/files/gzip.h"
#include "agents/exec/stream.h"

namespace agent::core {

class DB {
 public:
  virtual ~DB() = default;
  // Whether the server runs `dialect`; false when detection fails.
  virtual bool CheckDialect(DbDialect dialect) = 0;
  // A copy of the client credentials and address.
  virtual DatabaseServer ClientParams() const = 0;
  virtual void Close() = 0;
  // The configured data directory, not prefixed with the root.
  virtual std::string DataDir() const = 0;
  // The dialect, detected with the version on first use.
  virtual base::Result<DbDialect> Dialect() = 0;
  // The connection pool, opened on first use; owned by the handle.
  virtual base::Result<SqlPool*> Handler() = 0;
  // Whether the server version satisfies every constraint of `constraints`.
  virtual base::Result<bool> SupportedDbVersion(const VersionConstraints& constraints) = 0;
  // Runs the dump program with `args` (after the connection's), chrooted into the handle's root,
  // its output compressed into `out`; on failure `out` is closed and the error carries the
  // program's standard error. With `legacy`, the tables of `ignore` are left out of `database`.
  // The credentials reach the program only through a private option file.
  virtual base::Error Dump(GzipWriter& out, const std::set<std::string>& ignore,
                           const std::vector<std::string>& args, const std::string& database,
                           bool legacy) = 0;
  // Feeds `in` to the client program connected to `database`.
  virtual base::Error Load(exec::Reader& in, const std::string& database) = 0;
};

// Fills the fields of `client` that the configuration left empty (panel integrations).
using ServerInfoCallback = std::function<base::Error(base::FileSystem& fs, const std::string& root,
                                                     DatabaseServer& client)>;

class DbConfig final : public DB {
 public:
  bool CheckDialect(DbDialect dialect) override;
  DatabaseServer ClientParams() const override { return client_; }
  void Close() override;
  std::string DataDir() const override { return config_.GetDataDir(); }
  base::Result<DbDialect> Dialect() override;
  base::Result<SqlPool*> Handler() override;
  base::Result<bool> SupportedDbVersion(const VersionConstraints& constraints) override;
  base::Error Dump(GzipWriter& out, const std::set<std::string>& ignore,
                   const std::vector<std::string>& args, const std::string& database,
                   bool legacy) override;
  base::Error Load(exec::Reader& in, const std::string& database) override;

  // "mariadb" (MariaDB 10.5 and later) or "mysql".
  base::Result<std::string> GetClientAppName();
  // "mariadb-dump" (MariaDB 11.0.1 and later) or "mysqldump".
  base::Result<std::string> GetDumpCommandName();

  const MysqlDConfig& Config() const { return config_; }
  const std::string& MountPoint() const { return mount_point_; }
  base::FileSystem& Fs() const { return *fs_; }
  // The detected version, or nullptr before detection.
  const Version* ServerVersion() const { return version_ ? &*version_ : nullptr; }
  // Bounds every call of the connection pool from now on (sql.h); set before the first call.
  void SetCallBound(SqlCallBound bound) { bound_ = std::move(bound); }

  // Clean-up of an isolated data directory, kept for the private server's start.
  std::function<base::Error()>& IsolatedCleanup() { return isolated_cleanup_; }

  // Replaces the server's version query (pool + SELECT VERSION()), so tests can present any
  // version text, such as a MySQL server's.
  void TEST_SetVersionSource(std::function<base::Result<std::string>()> source) {
    version_source_ = std::move(source);
  }

 private:
  friend base::Result<std::unique_ptr<DbConfig>> NewDB(base::FileSystem& fs,
                                                       const std::string& root,
                                                       const ServerInfoCallback& server_info);
  DbConfig() = default;
  base::Result<std::string> ProgramName(std::string& cache, const VersionConstraints& constraints,
                                        const char* mariadb_name, const char* mysql_name);

  DatabaseServer client_;
  MysqlDConfig config_;
  std::unique_ptr<SqlPool> handler_;
  std::string mount_point_;
  base::FileSystem* fs_ = nullptr;  // not owned; outlives the handle
  DbDialect dialect_ = DialectUnknown;
  std::optional<Version> version_;
  // The program names are looked up once, by whichever of a restore's parallel dumps and loads
  // comes first.
  std::mutex program_names_mu_;
  std::string client_app_name_;
  std::string dump_cmd_;
  std::function<base::Error()> isolated_cleanup_;
  std::function<base::Result<std::string>()> version_source_;
  std::optional<SqlCallBound> bound_;
};

// Reads the server configuration under `root` (empty: the live host) and lets `server_info` (may
// be empty) complete the credentials; connects to nothing. `fs` must outlive the handle.
base::Result<std::unique_ptr<DbConfig>> NewDB(base::FileSystem& fs, const std::string& root,
                                              const ServerInfoCallback& server_info);

// True when the server satisfies `constraints` and is MariaDB.
base::Result<bool> SupportedMariaVersion(DB& db, const VersionConstraints& constraints);

// A pinged pool: over the unix socket first, then over TCP to host:port. `bound`, when set,
// bounds every call of the pool, the connection attempts included.
base::Result<std::unique_ptr<SqlPool>> NewDBConnection(
    const std::string& user, const std::string& password, const std::string& host,
    const std::string& port, const std::string& socket,
    const std::optional<SqlCallBound>& bound = std::nullopt);

// The text of SELECT VERSION() (the last row's; empty without rows).
base::Result<std::string> MysqlVersion(SqlPool& pool);

// Closes a result set; a failure is only logged.
void CloseRows(SqlRows& rows);

}  // namespace agent::core
