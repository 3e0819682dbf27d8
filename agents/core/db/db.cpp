/*
 * Opens a server connection on demand and keeps what it learns about the server. NewDB reads
 * configuration only; later Handler opens the pool, Dialect reads the version text through it, and
 * the version checks and program names build on Dialect. Each of these results is stored only on
 * success, so a failed step is tried again at the next call.
 */
#include "agents/core/db/db.h"

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/core/db/shared_tables.h"

namespace agent::core {
namespace {

using base::Error;

// Where the MySQL driver looks when a unix connection names no socket.
constexpr char kDefaultUnixSocket[] = "/tmp/mysql.sock";

}  // namespace

base::Result<std::unique_ptr<DbConfig>> NewDB(base::FileSystem& fs, const std::string& root,
                                              const ServerInfoCallback& server_info) {
  std::unique_ptr<DbConfig> db(new DbConfig());
  if (Error err = ReadMysqlConfig(fs, root, db->config_, db->client_)) return err;
  db->fs_ = &fs;
  db->mount_point_ = root;
  // The callback runs after the configuration is read, so it can see which credentials are still
  // empty. An error from it discards the whole handle.
  if (server_info) {
    if (Error err = server_info(fs, root, db->client_)) return err;
  }
  return db;
}

base::Result<std::unique_ptr<SqlPool>> NewDBConnection(
    const std::string& user, const std::string& password, const std::string& host,
    const std::string& port, const std::string& socket, const std::optional<SqlCallBound>& bound) {
  // Each entry names one transport only: the first has a socket and no host or port, the second
  // the reverse. The order makes the socket the preferred way.
  const SqlParams attempts[] = {
      {user, password, "", "", socket.empty() ? kDefaultUnixSocket : socket},
      {user, password, host, port, ""},
  };
  // Holds the newest failure: when both ways fail the caller gets the TCP error, and the socket's
  // own only when the loop ends early.
  Error last;
  for (const SqlParams& params : attempts) {
    auto pool = SqlPool::Open(params, bound);
    if (!pool) {
      base::LogWarn("failed to open connection: {}", pool.error().Message());
      last = pool.error();
      continue;
    }
    if (Error err = (*pool)->Ping(nullptr)) {
      last = err;
      // A server that does not answer in time, or an interruption, is no reason to try TCP.
      if (base::Is(err, base::kDeadlineExceeded) || base::Is(err, base::kCanceled)) break;
      continue;
    }
    base::LogDebug("Ping successful, db handler established via {}", params.TransportName());
    return std::move(*pool);
  }
  return Wrap(last, "forming connection failed");
}

base::Result<std::string> MysqlVersion(SqlPool& pool) {
  auto rows = pool.Query(nullptr, "SELECT VERSION()");
  if (!rows) return rows.error();
  std::string version;
  std::vector<std::string> values;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(values)) {
      CloseRows(**rows);
      return err;
    }
    version = values.empty() ? "" : values[0];
  }
  CloseRows(**rows);
  return version;
}

void CloseRows(SqlRows& rows) {
  if (Error err = rows.Close()) base::LogWarn("Close rows failed with: {}", err.Message());
}

base::Result<SqlPool*> DbConfig::Handler() {
  if (handler_) return handler_.get();
  // The configured socket path is taken as relative to the root: with the root /mnt/b,
  // /mysqld.sock is sought at /mnt/b/mysqld.sock. The TCP address is used as it stands.
  const std::string socket = base::JoinPath({mount_point_, config_.GetSocket()});
  auto pool =
      NewDBConnection(client_.user, client_.password, client_.host, client_.port, socket, bound_);
  if (!pool) return pool.error();
  handler_ = std::move(*pool);
  return handler_.get();
}

base::Result<DbDialect> DbConfig::Dialect() {
  if (dialect_ != DialectUnknown) return dialect_;
  // A placeholder: both branches below either replace it or return.
  base::Result<std::string> text = base::NewError("no version");
  if (version_source_) {
    text = version_source_();
  } else {
    auto pool = Handler();
    if (!pool) return pool.error();
    text = MysqlVersion(**pool);
  }
  if (!text) return text.error();
  const bool maria = text->find("MariaDB") != std::string::npos;
  // A MariaDB text is cut at its first dash, so 10.11.6-MariaDB-log is parsed as 10.11.6. Without
  // a dash find gives npos and substr keeps the whole text.
  auto version = Version::Parse(maria ? text->substr(0, text->find('-')) : *text);
  if (!version) return version.error();
  // Both fields are set together and only after a successful parse, so a known dialect implies a
  // known version.
  version_ = *version;
  dialect_ = maria ? DialectMariaDB : DialectMySQL;
  return dialect_;
}

bool DbConfig::CheckDialect(DbDialect dialect) {
  auto detected = Dialect();
  // The cause of a failed detection is dropped here; a caller that must tell failure from another
  // dialect calls Dialect.
  return detected.ok() && *detected == dialect;
}

base::Result<bool> DbConfig::SupportedDbVersion(const VersionConstraints& constraints) {
  if (!version_) {
    if (auto detected = Dialect(); !detected) return detected.error();
  }
  return constraints.Check(*version_);
}

base::Result<bool> SupportedMariaVersion(DB& db, const VersionConstraints& constraints) {
  // The version check comes first because it reports a failed detection as an error. On a DbConfig
  // it also leaves the dialect stored, so the false that CheckDialect may return afterwards means
  // another dialect, not a failure.
  auto supported = db.SupportedDbVersion(constraints);
  if (!supported) return supported.error();
  if (!*supported) return false;
  return db.CheckDialect(DialectMariaDB);
}

base::Result<std::string> DbConfig::ProgramName(std::string& cache,
                                                const VersionConstraints& constraints,
                                                const char* mariadb_name, const char* mysql_name) {
  // The lock is held through the lookup, not just the cache access: parallel callers wait for the
  // first one and then read its result, and no two of them run the detection, which writes
  // unguarded fields, at once. Both program names share this mutex.
  std::lock_guard lock(program_names_mu_);
  if (!cache.empty()) return cache;
  auto maria = SupportedMariaVersion(*this, constraints);
  if (!maria) return maria.error();
  // An empty cache means not looked up yet, which works because neither name is empty. A MySQL
  // server, or a MariaDB too old for the constraints, gets the mysql name.
  cache = *maria ? mariadb_name : mysql_name;
  return cache;
}

base::Result<std::string> DbConfig::GetClientAppName() {
  return ProgramName(client_app_name_, ClientProgramVersions(), "mariadb", "mysql");
}

base::Result<std::string> DbConfig::GetDumpCommandName() {
  return ProgramName(dump_cmd_, DumpProgramVersions(), "mariadb-dump", "mysqldump");
}

void DbConfig::Close() {
  if (!handler_) {
    base::LogInfo("DB handler is nil (no connection was opened, so none is closed)");
    return;
  }
  if (Error err = handler_->Close()) {
    base::LogWarn("database handle close failed: {}", err.Message());
  }
  base::LogInfo("Database connection has been terminated");
}

}  // namespace agent::core
