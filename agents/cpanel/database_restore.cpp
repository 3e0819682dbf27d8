#include "agents/cpanel/database_restore.h"

#include <fcntl.h>

#include <functional>
#include <optional>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/text_format.h"
#include "agents/core/db/db.h"
#include "agents/core/db/shared_tables.h"
#include "agents/core/db/table_file_name.h"
#include "agents/core/files/file_helpers.h"
#include "agents/core/files/gzip.h"
#include "agents/cpanel/kept_grants.h"
#include "agents/cpanel/panel_tools.h"
#include "agents/dbserver/dump_load.h"
#include "agents/dbserver/recovery_phase_one.h"
#include "agents/dbserver/recovery_phase_two.h"
#include "agents/dbserver/server_start.h"
#include "agents/dbserver/staged_restore.h"
#include "agents/ovra/held_events.h"
#include "agents/restoreenv/restore_config.h"

namespace agent::cpanel {

using base::Error;

namespace {

// The first occurrence of `from` in `text` replaced by `to`.
std::string ReplaceFirst(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  if (const auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

}  // namespace

base::Result<std::string> HostDatabaseName(const std::string& name, const std::string& suffix,
                                           const std::string& old_account,
                                           const std::string& new_account) {
  const std::string host = ReplaceFirst(name + suffix, old_account, new_account);
  if (host.size() > kMaxDatabaseNameBytes) {
    return base::NewError("host database name " + base::Quote(host) +
                          " is longer than 64 characters");
  }
  return host;
}

std::string HostDatabaseUser(const std::string& user, const std::string& old_account,
                             const std::string& new_account) {
  return ReplaceFirst(user, old_account + "_", new_account + "_");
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

// After the panel failed to drop `database`: through the server, which alone may say what its
// files are (dbserver::DropThroughServer).
Error DropDatabaseByHand(base::FileSystem& fs, core::DB& host_db, core::SqlPool& pool,
                         const std::string& database) {
  auto conn = pool.Conn(base::Context::Background());
  if (!conn) return conn.error();
  return dbserver::DropThroughServer(fs, host_db.DataDir(), **conn, database);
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

// The server reads its grant tables only at start and on FLUSH PRIVILEGES: without it users
// loaded into them could not log in with their passwords.
Error FlushPrivileges(core::SqlPool& pool) {
  if (auto flushed = pool.Exec(base::Context::Background(), "FLUSH PRIVILEGES"); !flushed) {
    return base::Wrap(flushed.error(), "flush privileges failed");
  }
  return {};
}

// One backup database's names during its restore.
struct DatabaseNames {
  std::string name;          // in the backup
  std::string escaped;       // `name` as the grant tables hold it
  std::string host;          // on the host
  std::string escaped_host;  // `host` as the grant tables hold it
  std::string old_account;   // the account in the backup
  std::string new_account;   // the account on the host
  bool Renamed() const { return old_account != new_account; }
};

base::Result<DatabaseNames> NamesOf(const std::string& name, const std::string& suffix,
                                    const std::string& old_account,
                                    const std::string& new_account) {
  auto host = HostDatabaseName(name, suffix, old_account, new_account);
  if (!host) return host.error();
  base::LogDebug("hostDatabaseName: {}", *host);
  return DatabaseNames{
      name, EscapeDatabaseName(name), *host, EscapeDatabaseName(*host), old_account, new_account};
}

// Changes a value of the named column before a row is written out.
using RowRewrite =
    std::function<void(const std::string& column, std::optional<std::string>& value)>;

// Writes to `out` every row of the grant table `table` on `from` that `where` (with `args`)
// selects, as one REPLACE statement each for the host's client, after `rewrite`. The values are
// escaped by `to`, the host's connector: nothing of a row can become SQL of its own.
Error WriteGrantRows(core::SqlPool& from, core::SqlPool& to, exec::Writer& out,
                     const std::string& table, const std::string& where,
                     const std::vector<core::SqlArg>& args, const RowRewrite& rewrite) {
  const auto ctx = base::Context::Background();
  const std::string quoted_table = std::string(kMysqlSchema) + "." + core::QuoteIdentifier(table);
  auto rows = from.Query(ctx, "SELECT * FROM " + quoted_table + " WHERE " + where, args);
  if (!rows) return base::Wrap(rows.error(), "reading the backup's " + table + " rows failed");
  base::ScopeExit close_rows([&rows] { core::CloseRows(**rows); });
  const std::vector<std::string>& columns = (*rows)->Columns();
  std::string head = "REPLACE INTO " + quoted_table + " (";
  std::string marks = "(";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    head += (i == 0 ? "" : ",") + core::QuoteIdentifier(columns[i]);
    marks += i == 0 ? "?" : ",?";
  }
  head += ") VALUES ";
  marks += ")";
  std::vector<std::optional<std::string>> row;
  std::vector<core::SqlArg> values;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    values.clear();
    for (std::size_t i = 0; i < columns.size(); ++i) {
      rewrite(columns[i], row[i]);
      values.push_back(row[i] ? core::SqlArg(*row[i]) : core::SqlArg(nullptr));
    }
    auto statement = to.Interpolate(ctx, marks, values);
    if (!statement) return statement.error();
    if (auto written = out.Write(head + *statement + ";\n"); !written) return written.error();
  }
  return {};
}

class AccountDatabaseRestore final : public DatabaseRecovery {
 public:
  AccountDatabaseRestore(base::FileSystem& fs, ovra::EventLogger& events,
                         std::string placeholder_password)
      : fs_(fs), events_(events), placeholder_password_(std::move(placeholder_password)) {}

  ContextResult FirstPass(const base::ContextPtr& ctx, RestoreConfig& config,
                          const dbserver::RequiredDatabases& needed, const std::string& key,
                          const AccountParams& params, const Account& backup,
                          const Account& host) override {
    if (params.SkipAccountDBs || !params.Databases) return {ctx, {}};
    std::vector<std::string> names = *params.Databases;
    if (names.empty()) {
      for (const DBInfo& db : backup.DBs) names.push_back(db.Name);
    }
    base::ContextPtr out = ctx;
    // Held open until phase two has put the databases in place (or failed to).
    Error err = held_.Run(kRestoreCategory, "restore_databases", kRestoreDatabasesCode, [&] {
      return RestoreSelectedDatabases(out, config, needed, names, params, backup, host,
                                      tables_[key]);
    });
    return {out, err};
  }

  Error CloseBackup(RestoreConfig& config) override {
    if (config.BackupDb == nullptr) return {};
    return dbserver::CloseBackupDatabaseWrapped(*config.BackupDb, events_);
  }

  Error PhaseTwo(const base::ContextPtr& ctx, RestoreConfig& config) override {
    Error err = dbserver::RecoverDatabasePhaseTwo(ctx, fs_, config, tables_);
    held_.Finish(err);
    return err;
  }

 private:
  Error RestoreSelectedDatabases(base::ContextPtr& ctx, RestoreConfig& config,
                                 const dbserver::RequiredDatabases& needed,
                                 const std::vector<std::string>& names, const AccountParams& params,
                                 const Account& backup, const Account& host,
                                 std::map<std::string, dbserver::DatabaseTables>& tables) {
    base::LogInfo("Database recovery start");
    auto* backup_db = dynamic_cast<core::DbConfig*>(config.BackupDb);
    if (backup_db == nullptr || config.HostDb == nullptr) {
      return base::NewError("the restore has no database handles");
    }
    for (const std::string& name : names) {
      dbserver::StartResult started =
          dbserver::StartDatabase(ctx, events_, *backup_db, config, needed);
      ctx = started.ctx;
      if (started.err) return started.err;
      if (Error err = DbIndex(ctx)) return err;
      auto db = NamesOf(name, params.DatabaseSuffix, backup.Name, host.Name);
      if (!db) return db.error();
      if (Error err = RestoreDatabase(config, started.server, *db, params.RecoverDbUsers, tables)) {
        return err;
      }
    }
    base::LogInfo("Database recovery phase one ended");
    return {};
  }

  // One database rebuilt on the host with its grants; its tables copied at file level go into
  // `tables` for phase two.
  Error RestoreDatabase(RestoreConfig& config, const dbserver::PrivateServer& server,
                        const DatabaseNames& db, bool recover_users,
                        std::map<std::string, dbserver::DatabaseTables>& tables) {
    auto host_privileges = dbserver::ReadHostPrivileges(config, db.new_account, db.escaped_host);
    if (!host_privileges) return host_privileges.error();
    // The panel's delete took them from the host when an earlier run got no further.
    const KeptGrants kept(fs_, config, db.host);
    auto kept_privileges = kept.Load();
    if (!kept_privileges) return kept_privileges.error();
    if (!kept_privileges->empty() && !recover_users) {
      base::LogInfo("{} host user privileges on {} kept by an earlier run", kept_privileges->size(),
                    db.host);
      *host_privileges = WithKeptGrants(std::move(*host_privileges), *kept_privileges);
    }
    dbserver::Privileges backup_privileges;
    if (recover_users) {
      auto read = dbserver::ReadBackupPrivileges(config, db.old_account, db.escaped);
      if (!read) return read.error();
      backup_privileges = std::move(*read);
    }
    auto staged = dbserver::LoadDatabaseBesideLive(
        fs_, config, server.innodb_file_per_table, db.host, db.name, [&]() -> Error {
          if (Error err = kept.Save(*host_privileges)) {
            return base::Wrap(err, "cannot keep the host's grants on " + db.host);
          }
          return DeleteAndCreateDatabase(fs_, *config.HostDb, db.host, db.new_account);
        });
    if (!staged) return staged.error();
    const dbserver::PhaseOneTables& split = (*staged)->tables();
    if (recover_users) {
      if (Error err = RecoverDatabaseUsers(config, db, backup_privileges, *host_privileges)) {
        return err;
      }
    } else {
      base::LogInfo("re-applying {} preserved host user privileges for database {}",
                    host_privileges->size(), db.host);
      if (Error err =
              SetUserPrivileges(*host_privileges, db.new_account, db.new_account, db.host)) {
        return err;
      }
    }
    if (Error err = kept.Drop()) {
      base::LogWarn("Cannot remove the kept grants on {}: {}", db.host, err.Message());
    }
    if (Error err = dbserver::ProcessInnoDBTables(fs_, config, split.innodb, db.name)) return err;
    tables[db.host] = dbserver::ForPhaseTwo(std::move(*staged));
    return {};
  }

  // The backup's users of the database, their stored passwords and their grants, onto the host.
  Error RecoverDatabaseUsers(RestoreConfig& config, const DatabaseNames& db,
                             const dbserver::Privileges& backup_privileges,
                             const dbserver::Privileges& host_privileges) {
    auto dump = DumpMySQLUsers(config, db);
    if (!dump) return dump.error();
    auto backup_pool = config.BackupDb->Handler();
    if (!backup_pool) return backup_pool.error();
    auto host_pool = config.HostDb->Handler();
    if (!host_pool) return host_pool.error();
    // The host's grant tables as they are before any user is made or deleted: a failed load puts
    // them back. The copy holds every host user's password hash and goes once it has served.
    auto snapshot = SnapshotMysql(config);
    if (!snapshot) return snapshot.error();
    base::ScopeExit remove_snapshot([this, &snapshot] {
      if (Error err = fs_.Remove(*snapshot)) {
        base::LogWarn("removing the copy of the host's mysql schema failed: {}", err.Message());
      }
    });
    if (Error err = RecreateDBUsers(**backup_pool, db.old_account, db.new_account, db.escaped)) {
      return err;
    }

    // The users left over on the host database go; those of any other database stay.
    const auto ctx = base::Context::Background();
    auto deleted =
        (*host_pool)
            ->Exec(
                ctx,
                "DELETE FROM mysql.user WHERE User<>? AND User IN (SELECT User FROM mysql.db WHERE "
                "Db=?);",
                {db.new_account, db.escaped_host});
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
      if (Error reverted = RevertMysql(config, *snapshot)) return reverted;
      return masked;
    }
    if (Error err = FlushPrivileges(**host_pool)) return err;
    return UpdateUserPrivileges(host_privileges, backup_privileges, db.old_account, db.new_account,
                                db.host);
  }

  // The rows of the database's users in the backup's grant tables (their stored passwords with
  // them), as a gzip dump for the host's "mysql" schema; its path.
  base::Result<std::string> DumpMySQLUsers(RestoreConfig& config, const DatabaseNames& db) {
    auto made = dbserver::CreateNewDumpFile(fs_, config, db.name + "_mysql");
    if (!made) return made.error();
    base::ScopeExit close_file([&made] { core::CloseFile(made->file.get()); });
    exec::FileStream stream(*made->file);
    core::GzipWriter gzip(stream);
    base::ScopeExit close_gzip([&gzip] { CloseGzip(gzip); });

    auto global_priv = core::SupportedMariaVersion(*config.BackupDb, core::MariaDb104Versions());
    if (!global_priv) return global_priv.error();
    const std::string user_table = *global_priv ? "global_priv" : "user";
    Error err = db.Renamed() ? WriteRenamedUsers(config, gzip, user_table, db)
                             : DumpUsers(config, gzip, user_table, db);
    if (err) return Masked(err, "dump of the users of " + db.name + " failed");
    base::LogInfo("MySQL schema dumps successful");
    return made->path;
  }

  // Under the same account the dump tool writes the users' rows and all their grants as they are.
  Error DumpUsers(RestoreConfig& config, core::GzipWriter& gzip, const std::string& user_table,
                  const DatabaseNames& db) {
    auto pool = config.BackupDb->Handler();
    if (!pool) return pool.error();
    // The name comes from the request and the backup: the connector escapes it.
    auto filter =
        (*pool)->Interpolate(base::Context::Background(),
                             "User in (SELECT User FROM mysql.db WHERE Db=?);", {db.escaped});
    if (!filter) return filter.error();
    for (const std::string& table : {user_table, std::string("db")}) {
      const std::vector<std::string> args = {"--no-create-db",    "--no-create-info",
                                             "--lock-all-tables", "--replace",
                                             kMysqlSchema,        table,
                                             "--where",           *filter};
      if (Error err = config.BackupDb->Dump(gzip, {}, args, db.name, config.LegacyDBRestore)) {
        return err;
      }
    }
    return {};
  }

  // Under a new account name each user's row goes to its name on the host, stored password
  // data and all, and its grants on the database go to the host database. The old account's
  // own user stays behind: the host account has its own, and another account may own the old
  // name on the host.
  Error WriteRenamedUsers(RestoreConfig& config, exec::Writer& out, const std::string& user_table,
                          const DatabaseNames& db) {
    auto backup_pool = config.BackupDb->Handler();
    if (!backup_pool) return backup_pool.error();
    auto host_pool = config.HostDb->Handler();
    if (!host_pool) return host_pool.error();
    const auto rename_user = [&db](const std::string& column, std::optional<std::string>& value) {
      if (column == "User" && value)
        value = HostDatabaseUser(*value, db.old_account, db.new_account);
    };
    if (Error err = WriteGrantRows(**backup_pool, **host_pool, out, user_table,
                                   "User<>? AND User IN (SELECT User FROM mysql.db WHERE Db=?)",
                                   {db.old_account, db.escaped}, rename_user)) {
      return err;
    }
    return WriteGrantRows(**backup_pool, **host_pool, out, "db", "User<>? AND Db=?",
                          {db.old_account, db.escaped},
                          [&](const std::string& column, std::optional<std::string>& value) {
                            if (column == "Db") value = db.escaped_host;
                            rename_user(column, value);
                          });
  }

  // A dump of the host's "mysql" schema as it is now; its path.
  base::Result<std::string> SnapshotMysql(RestoreConfig& config) {
    auto made = dbserver::CreateNewDumpFile(fs_, config, kMysqlSchema);
    if (!made) return made.error();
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
    return made->path;
  }

  // Puts the host's grant tables back to `snapshot` after a failed load, and has the server
  // read them again: what the load and the steps before it changed goes.
  Error RevertMysql(RestoreConfig& config, const std::string& snapshot) {
    if (Error err = LoadGzipFile(fs_, *config.HostDb, snapshot, kMysqlSchema)) {
      return Masked(err, "reload of the host's mysql schema failed");
    }
    auto pool = config.HostDb->Handler();
    if (!pool) return pool.error();
    return FlushPrivileges(**pool);
  }

  // Creates, through the panel, the database's users that carry the new account's prefix.
  Error RecreateDBUsers(core::SqlPool& backup_pool, const std::string& old_name,
                        const std::string& new_name, const std::string& escaped) {
    auto rows = backup_pool.Query(base::Context::Background(),
                                  "SELECT DISTINCT User FROM mysql.db WHERE Db=?;", {escaped});
    if (!rows) return rows.error();
    base::ScopeExit close_rows([&rows] { core::CloseRows(**rows); });
    std::vector<std::string> row;
    while ((*rows)->Next()) {
      if (Error err = (*rows)->Scan(row)) return err;
      const std::string user = HostDatabaseUser(row[0], old_name, new_name);
      if (!user.starts_with(new_name + "_")) {
        base::LogDebug("db user {} recreation skipped", user);
        continue;
      }
      base::LogDebug("recreating user: {}", user);
      auto password = PlaceholderPassword();
      if (!password) return password.error();
      Error err = CreateMysqlUser(new_name, user, *password);
      if (err && !base::Is(err, kErrMysqlUserExists)) {
        return base::Wrap(err, "create Mysql user " + user + " failed");
      }
    }
    return {};
  }

  // A killed run leaves the user with this password until the next run: a well-known one
  // would let anyone in meanwhile.
  base::Result<std::string> PlaceholderPassword() const {
    if (!placeholder_password_.empty()) return placeholder_password_;
    auto random = restoreenv::NewRandomUuid();
    if (!random) return base::Wrap(random.error(), "placeholder password");
    // The panel asks for letters of both cases, digits and a symbol.
    return "Pw7!" + *random;
  }

  base::FileSystem& fs_;
  ovra::EventLogger& events_;
  ovra::HeldEvents held_{events_};  // "restore_databases", until phase two ends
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
    if (Error err = SetUserPrivilege(new_name, HostDatabaseUser(user, old_name, new_name), database,
                                     granted)) {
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
  return std::make_unique<AccountDatabaseRestore>(fs, events, placeholder);
}

}  // namespace agent::cpanel
