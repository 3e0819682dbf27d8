#pragma once
// The database handle: one MySQL or MariaDB server as the agents see it: where its files lie (a
// root: empty for the live host, a backup's mount point otherwise), its configuration, how a
// client reaches it, its dialect and version, and the client and dump programs that suit it.
// Creating a handle reads configuration only; the first operation that needs SQL opens the
// connection pool, which the handle owns and closes in Close. A handle is used by one thread at
// a time; its pool may be shared by several.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/database_server.h"
#include "agents/core/mysql_config.h"
#include "agents/core/sql.h"
#include "agents/core/version.h"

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

  // "mariadb" (MariaDB 10.5 and later) or "mysql".
  base::Result<std::string> GetClientAppName();
  // "mariadb-dump" (MariaDB 11.0.1 and later) or "mysqldump".
  base::Result<std::string> GetDumpCommandName();

  const MysqlDConfig& Config() const { return config_; }
  const std::string& MountPoint() const { return mount_point_; }
  base::FileSystem& Fs() const { return *fs_; }
  // The detected version, or nullptr before detection.
  const Version* ServerVersion() const { return version_ ? &*version_ : nullptr; }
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
  std::string client_app_name_;
  std::string dump_cmd_;
  std::function<base::Error()> isolated_cleanup_;
  std::function<base::Result<std::string>()> version_source_;
};

// Reads the server configuration under `root` (empty: the live host) and lets `server_info` (may
// be empty) complete the credentials; connects to nothing. `fs` must outlive the handle.
base::Result<std::unique_ptr<DbConfig>> NewDB(base::FileSystem& fs, const std::string& root,
                                              const ServerInfoCallback& server_info);

// True when the server satisfies `constraints` and is MariaDB.
base::Result<bool> SupportedMariaVersion(DB& db, const VersionConstraints& constraints);

// A pinged pool: over the unix socket first, then over TCP to host:port.
base::Result<std::unique_ptr<SqlPool>> NewDBConnection(const std::string& user,
                                                       const std::string& password,
                                                       const std::string& host,
                                                       const std::string& port,
                                                       const std::string& socket);

// The text of SELECT VERSION() (the last row's; empty without rows).
base::Result<std::string> MysqlVersion(SqlPool& pool);

// Closes a result set; a failure is only logged.
void CloseRows(SqlRows& rows);

}  // namespace agent::core
