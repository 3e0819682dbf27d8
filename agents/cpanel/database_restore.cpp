#include "agents/cpanel/database_restore.h"

#include <fcntl.h>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/text_format.h"
#include "agents/core/db.h"
#include "agents/core/file_helpers.h"
#include "agents/core/gzip.h"
#include "agents/core/shared_tables.h"
#include "agents/core/table_file_name.h"
#include "agents/cpanel/panel_tools.h"
#include "agents/dbserver/dump_load.h"
#include "agents/dbserver/recovery_phase_one.h"
#include "agents/dbserver/recovery_phase_two.h"
#include "agents/dbserver/server_start.h"

namespace agent::cpanel {
namespace {

using base::Error;

}  // namespace

base::Result<std::string> HostDatabaseName(const std::string& name, const std::string& suffix,
                                           const std::string& old_account,
                                           const std::string& new_account) {
  std::string host = name + suffix;
  if (!old_account.empty()) {
    if (const auto at = host.find(old_account); at != std::string::npos) {
      host.replace(at, old_account.size(), new_account);
    }
  }
  if (host.size() > kMaxDatabaseNameBytes) {
    return base::NewError("host database name " + base::Quote(host) +
                          " is longer than 64 characters");
  }
  return host;
}

std::string EscapeDatabaseName(const std::string& name) {
  std::string out;
  out.reserve(name.size() + 8);
  for (char c : name) {
    if (c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

namespace {

// After the panel failed to drop `database`: SQL, then its directory by hand.
Error DropDatabaseByHand(base::FileSystem& fs, core::DB& host_db, core::SqlPool& pool,
                         const std::string& database) {
  auto dropped = pool.Exec(base::Context::Background(),
                           "DROP DATABASE IF EXISTS " + QuoteIdentifier(database));
  if (dropped) return {};
  base::LogWarn("drop database {} failed: {}", database, dropped.error().Message());
  // The encoded name holds no "/" and is never "." or "..": a direct child of the data
  // directory, so nothing else can be removed through it.
  const std::optional<std::string> encoded = core::TableFileName(database);
  if (!encoded || encoded->empty()) {
    return base::NewError("database name " + base::Quote(database) + " has no file name");
  }
  const std::string path = base::JoinPath({host_db.DataDir(), *encoded});
  auto info = fs.Lstat(path);
  if (!info) return base::Is(info.error(), base::kNotExist) ? Error() : info.error();
  base::LogDebug("manually removing database {}", path);
  return fs.RemoveAll(path);
}

}  // namespace

Error DeleteAndCreateDatabase(base::FileSystem& fs, core::DB& host_db, const std::string& database,
                              const std::string& account) {
  auto pool = host_db.Handler();
  if (!pool) return pool.error();
  if (Error err = DeleteMysqlDatabase(account, database, **pool)) {
    if (!base::Is(err, kErrDatabaseNotExist)) {
      base::LogDebug("panel could not drop {}: {}", database, err.Message());
      if (Error by_hand = DropDatabaseByHand(fs, host_db, **pool, database)) return by_hand;
    }
  }
  base::LogInfo("dropped db: {}", database);
  if (Error err = CreateMysqlDatabase(account, database, **pool)) {
    return base::WrapWithText(
        err, "createMysqlDatabase(" + account + ", " + database + "): " + err.Message());
  }
  base::LogInfo("created db: {}", database);
  return {};
}

Error DbIndex(const base::ContextPtr& ctx) {
  if (!dbserver::HasStartedServer(ctx)) return {};
  return cpanel::DbIndex();
}

namespace {

constexpr char kMysqlSchema[] = "mysql";
constexpr char kMasked[] = "********";

// `text` with every single-quoted span written "********": a failed load or dump of the grant
// tables quotes the statement near the fault, and with it password hashes.
std::string MaskQuoted(const std::string& text) {
  std::string out;
  bool quoted = false;
  for (char c : text) {
    if (c == '\'') {
      if (!quoted) out += "'" + std::string(kMasked);
      if (quoted) out += '\'';
      quoted = !quoted;
      continue;
    }
    if (!quoted) out += c;
  }
  return out;
}

Error Masked(const Error& err, const std::string& context) {
  return base::WrapWithText(err, context + ": " + MaskQuoted(err.Message()));
}

// The first occurrence of `from` in `text` replaced by `to`.
std::string ReplaceFirst(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Keeps the error of closing a gzip stream out of the result: it is only logged.
void CloseGzip(core::GzipWriter& gzip) {
  if (Error err = gzip.Close()) base::LogWarn("closing gzip writer failed: {}", err.Message());
}

// Loads the gzip file at `path` into `database` of the host.
Error LoadGzipFile(base::FileSystem& fs, core::DB& host, const std::string& path,
                   const std::string& database) {
  auto file = fs.OpenFile(path, O_RDONLY | O_NOFOLLOW, 0);
  if (!file) return file.error();
  base::ScopeExit close_file([&file] { core::CloseFile(file->get()); });
  exec::FileStream stream(**file);
  auto gzip = core::GzipReader::Open(stream);
  if (!gzip) return gzip.error();
  Error err = host.Load(**gzip, database);
  if (Error close = (*gzip)->Close()) base::LogError("reader close failed {}", close.Message());
  return err;
}

class AccountDatabaseRestore final : public DatabaseRecovery {
 public:
  AccountDatabaseRestore(base::FileSystem& fs, ovra::EventLogger& events,
                         std::string placeholder_password)
      : fs_(fs), events_(events), placeholder_password_(std::move(placeholder_password)) {}

  ContextResult PhaseOne(const base::ContextPtr& ctx, RestoreConfig& config, const std::string& key,
                         const AccountParams& params, const Account& backup,
                         const Account& host) override {
    if (params.SkipAccountDBs || !params.Databases) return {ctx, {}};
    std::vector<std::string> names = *params.Databases;
    if (names.empty()) {
      for (const DBInfo& db : backup.DBs) names.push_back(db.Name);
    }
    base::ContextPtr out = ctx;
    Error err = events_.Wrap(kRestoreCategory, "restore_databases", kRestoreDatabasesCode, [&] {
      return RestoreSelectedDatabases(out, config, names, params, backup, host, tables_[key]);
    });
    return {out, err};
  }

  Error CloseBackup(RestoreConfig& config) override {
    if (config.BackupDb == nullptr) return {};
    return dbserver::CloseBackupDatabaseWrapped(*config.BackupDb, events_);
  }

  Error PhaseTwo(const base::ContextPtr& ctx, RestoreConfig& config) override {
    return dbserver::RecoverDatabasePhaseTwo(ctx, fs_, config, tables_);
  }

 private:
  Error RestoreSelectedDatabases(base::ContextPtr& ctx, RestoreConfig& config,
                                 const std::vector<std::string>& names, const AccountParams& params,
                                 const Account& backup, const Account& host,
                                 std::map<std::string, dbserver::DatabaseTables>& tables) {
    base::LogInfo("Database recovery start");
    auto* backup_db = dynamic_cast<core::DbConfig*>(config.BackupDb);
    if (backup_db == nullptr || config.HostDb == nullptr) {
      return base::NewError("the restore has no database handles");
    }
    for (const std::string& name : names) {
      dbserver::StartResult started = dbserver::StartDatabase(ctx, events_, *backup_db, config);
      ctx = started.ctx;
      if (started.err) return started.err;
      if (Error err = DbIndex(ctx)) return err;

      const std::string escaped = EscapeDatabaseName(name);
      auto host_name = HostDatabaseName(name, params.DatabaseSuffix, backup.Name, host.Name);
      if (!host_name) return host_name.error();
      base::LogDebug("hostDatabaseName: {}", *host_name);
      const std::string escaped_host = EscapeDatabaseName(*host_name);

      auto host_privileges = dbserver::ReadHostPrivileges(config, host.Name, escaped_host);
      if (!host_privileges) return host_privileges.error();
      dbserver::Privileges backup_privileges;
      if (params.RecoverDbUsers) {
        auto read = dbserver::ReadBackupPrivileges(config, backup.Name, escaped);
        if (!read) return read.error();
        backup_privileges = std::move(*read);
      }
      auto split = dbserver::DatabaseRecoveryPhaseOnePrep(fs_, config, *host_name, name);
      if (!split) return split.error();
      if (Error err = DeleteAndCreateDatabase(fs_, *config.HostDb, *host_name, host.Name)) {
        return err;
      }
      if (!split->dump.empty() || config.LegacyDBRestore) {
        if (Error err = dbserver::RunMySQLDumpAndLoad(fs_, config, split->dump, split->broken_views,
                                                      name, *host_name)) {
          return err;
        }
      }
      if (params.RecoverDbUsers) {
        if (Error err = RecoverDatabaseUsers(config, name, escaped, backup.Name, host.Name,
                                             *host_name, backup_privileges, *host_privileges)) {
          return err;
        }
      } else {
        base::LogInfo("re-applying {} preserved host user privileges for database {}",
                      host_privileges->size(), *host_name);
        if (Error err = SetUserPrivileges(*host_privileges, host.Name, host.Name, *host_name)) {
          return err;
        }
      }
      if (Error err = dbserver::ProcessInnoDBTables(fs_, config, split->innodb, name)) return err;
      dbserver::DatabaseTables& copy = tables[*host_name];
      copy.Source = name;
      copy.Tables = std::move(split->files);
      copy.Tables.insert(copy.Tables.end(), split->innodb.begin(), split->innodb.end());
    }
    base::LogInfo("Database recovery phase one ended");
    return {};
  }

  // The backup's users of the database and their grants, onto the host.
  Error RecoverDatabaseUsers(RestoreConfig& config, const std::string& name,
                             const std::string& escaped, const std::string& old_name,
                             const std::string& new_name, const std::string& host_name,
                             const dbserver::Privileges& backup_privileges,
                             const dbserver::Privileges& host_privileges) {
    auto dump = DumpMySQLUsers(config, name, escaped, old_name, new_name);
    if (!dump) return dump.error();
    auto backup_pool = config.BackupDb->Handler();
    if (!backup_pool) return backup_pool.error();
    auto host_pool = config.HostDb->Handler();
    if (!host_pool) return host_pool.error();
    if (Error err = RecreateDBUsers(**backup_pool, old_name, new_name, escaped)) return err;

    const auto ctx = base::Context::Background();
    auto deleted =
        (*host_pool)
            ->Exec(
                ctx,
                "DELETE FROM mysql.user WHERE User<>? AND User IN (SELECT User FROM mysql.db WHERE "
                "Db=?);",
                {new_name, escaped});
    if (!deleted) return base::Wrap(deleted.error(), "delete users by database failed");
    base::LogInfo("{} mysql users deleted", deleted->rows_affected);
    auto created =
        (*host_pool)
            ->Exec(ctx,
                   "CREATE DATABASE IF NOT EXISTS mysql DEFAULT CHARACTER SET utf8 DEFAULT COLLATE "
                   "utf8_general_ci;");
    if (!created) return base::Wrap(created.error(), "create mysql query failed");

    if (Error err = LoadGzipFile(fs_, *config.HostDb, *dump, kMysqlSchema)) {
      Error masked = Masked(err, "load of the users dump failed");
      if (Error reverted = RevertMysql(config)) return reverted;
      return masked;
    }
    // The server reads its grant tables only at start and on FLUSH PRIVILEGES; without it the
    // restored users could not log in with their passwords.
    if (auto flushed = (*host_pool)->Exec(ctx, "FLUSH PRIVILEGES"); !flushed) {
      return base::Wrap(flushed.error(), "flush privileges failed");
    }
    return UpdateUserPrivileges(host_privileges, backup_privileges, old_name, new_name, host_name);
  }

  // The rows of the database's users in the backup's grant tables, as a gzip dump; its path.
  base::Result<std::string> DumpMySQLUsers(RestoreConfig& config, const std::string& name,
                                           const std::string& escaped, const std::string& old_name,
                                           const std::string& new_name) {
    auto made = dbserver::CreateNewDumpFile(fs_, config, name + "_mysql");
    if (!made) return made.error();
    base::ScopeExit close_file([&made] { core::CloseFile(made->file.get()); });
    exec::FileStream stream(*made->file);
    core::GzipWriter gzip(stream);
    base::ScopeExit close_gzip([&gzip] { CloseGzip(gzip); });

    auto global_priv = core::SupportedMariaVersion(*config.BackupDb, core::MariaDb104Versions());
    if (!global_priv) return global_priv.error();
    const std::string user_table = *global_priv ? "global_priv" : "user";
    auto pool = config.BackupDb->Handler();
    if (!pool) return pool.error();
    // The names come from the request and the backup: the connector escapes them.
    auto filter =
        (*pool)->Interpolate(base::Context::Background(),
                             "User in (SELECT REPLACE(User, ?, ?) FROM mysql.db WHERE Db=?);",
                             {old_name + "_", new_name + "_", escaped});
    if (!filter) return filter.error();
    for (const std::string& table : {user_table, std::string("db")}) {
      const std::vector<std::string> args = {"--no-create-db",    "--no-create-info",
                                             "--lock-all-tables", "--replace",
                                             kMysqlSchema,        table,
                                             "--where",           *filter};
      if (Error err = config.BackupDb->Dump(gzip, {}, args, name, config.LegacyDBRestore)) {
        return Masked(err, "dump of the users of " + name + " failed");
      }
    }
    base::LogInfo("MySQL schema dumps successful");
    return made->path;
  }

  // Puts the host's grant tables back as they are now, after a failed load.
  Error RevertMysql(RestoreConfig& config) {
    auto made = dbserver::CreateNewDumpFile(fs_, config, kMysqlSchema);
    if (!made) return made.error();
    {
      base::ScopeExit close_file([&made] { core::CloseFile(made->file.get()); });
      exec::FileStream stream(*made->file);
      core::GzipWriter gzip(stream);
      auto pool = config.HostDb->Handler();
      if (!pool) {
        CloseGzip(gzip);
        return pool.error();
      }
      std::vector<std::string> args = {"--triggers", "--routines", "--single-transaction"};
      if (dbserver::CheckCanDumpEvents(kMysqlSchema, **pool)) args.push_back("--events");
      args.push_back(kMysqlSchema);
      if (Error err = config.HostDb->Dump(gzip, {}, args, kMysqlSchema, config.LegacyDBRestore)) {
        CloseGzip(gzip);
        return Masked(err, "dump of the host's mysql schema failed");
      }
      base::LogInfo("Dump of mysql successful");
      if (Error err = gzip.Close()) return err;
    }
    if (Error err = LoadGzipFile(fs_, *config.HostDb, made->path, kMysqlSchema)) {
      return Masked(err, "reload of the host's mysql schema failed");
    }
    return {};
  }

  // Creates, through the panel, the database's users that carry the new account's prefix.
  Error RecreateDBUsers(core::SqlPool& backup_pool, const std::string& old_name,
                        const std::string& new_name, const std::string& escaped) {
    auto rows = backup_pool.Query(base::Context::Background(),
                                  "SELECT DISTINCT REPLACE(User, ?, ?) FROM mysql.db WHERE Db=?;",
                                  {old_name + "_", new_name + "_", escaped});
    if (!rows) return rows.error();
    base::ScopeExit close_rows([&rows] { core::CloseRows(**rows); });
    std::vector<std::string> row;
    while ((*rows)->Next()) {
      if (Error err = (*rows)->Scan(row)) return err;
      const std::string& user = row[0];
      if (!user.starts_with(new_name + "_")) {
        base::LogDebug("db user {} recreation skipped", user);
        continue;
      }
      base::LogDebug("recreating user: {}", user);
      Error err = CreateMysqlUser(new_name, user, placeholder_password_);
      if (err && !base::Is(err, kErrMysqlUserExists)) {
        return base::Wrap(err, "create Mysql user " + user + " failed");
      }
    }
    return {};
  }

  base::FileSystem& fs_;
  ovra::EventLogger& events_;
  const std::string placeholder_password_;
  dbserver::TablesToCopy tables_;
};

}  // namespace

Error RevokeUserPrivileges(const dbserver::Privileges& privileges, const std::string& account,
                           const std::string& database) {
  for (const auto& [user, granted] : privileges) {
    if (Error err = RevokeAccessToDatabase(account, user, database)) {
      return base::Wrap(
          err, "revokeAccessToDatabase(" + account + ", " + user + ", " + database + ") failed");
    }
  }
  return {};
}

Error SetUserPrivileges(const dbserver::Privileges& privileges, const std::string& old_name,
                        const std::string& new_name, const std::string& database) {
  for (const auto& [user, granted] : privileges) {
    const std::string renamed = ReplaceFirst(user, old_name + "_", new_name + "_");
    if (Error err = SetUserPrivilege(new_name, renamed, database, granted)) {
      return base::Wrap(err, "setUserPrivilege failed");
    }
  }
  return {};
}

Error UpdateUserPrivileges(const dbserver::Privileges& host, const dbserver::Privileges& backup,
                           const std::string& old_name, const std::string& new_name,
                           const std::string& database) {
  if (Error err = RevokeUserPrivileges(host, new_name, database)) {
    return base::Wrap(err, "revokeUserPrivileges(" + new_name + ", " + database + ") failed");
  }
  if (Error err = SetUserPrivileges(backup, old_name, new_name, database)) {
    return base::Wrap(err, "setUserPrivileges(" + new_name + "," + database + ") (backup) failed");
  }
  return {};
}

std::unique_ptr<DatabaseRecovery> NewAccountDatabaseRestore(base::FileSystem& fs,
                                                            ovra::EventLogger& events,
                                                            const std::string& placeholder) {
  return std::make_unique<AccountDatabaseRestore>(
      fs, events, placeholder.empty() ? kDefaultDbUserPlaceholderPassword : placeholder);
}

}  // namespace agent::cpanel
