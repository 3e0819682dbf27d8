#include "agents/dbserver/recovery_phase_two.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/core/db/shared_tables.h"
#include "agents/core/db/table_file_name.h"
#include "agents/dbserver/dump_load.h"
#include "agents/dbserver/internal/durable_restore.h"
#include "agents/dbserver/staged_restore.h"
#include "agents/exec/run.h"
#include "agents/fscopy/parameters.h"
#include "agents/restoreenv/file_recovery.h"
#include "agents/restoreenv/restore_run.h"

namespace agent::dbserver {

using base::Error;
using base::Result;

namespace {

constexpr auto kFileAge = std::chrono::hours(24);

std::string Qualified(const std::string& db, const std::string& table) {
  return core::QuoteIdentifier(db) + "." + core::QuoteIdentifier(table);
}

Result<std::string> ReadOne(core::SqlConn& conn, const std::string& sql) {
  auto rows = conn.Query(nullptr, sql);
  if (!rows) return rows.error();
  std::vector<std::string> row;
  Result<std::string> out = base::NewError(fmt::format("no row for {}", sql));
  if ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) {
      out = err;
    } else {
      out = row[0];
    }
  }
  core::CloseRows(**rows);
  return out;
}

Error ExecStatement(core::SqlConn& conn, const std::string& sql) {
  auto done = conn.Exec(nullptr, sql);
  return done ? Error() : done.error();
}

// Access time now, modification time a day before its own.
Error AgeFile(const std::string& path, const base::FileInfo& info) {
  const auto mtime = info.mtime - kFileAge;
  const auto since = mtime.time_since_epoch();
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1].tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  times[1].tv_nsec =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::SystemError("chtimes", path, errno);
  }
  return {};
}

// Whether `name` is its own file-system name.
bool IsPlainFileName(const std::string& name) { return core::TableFileName(name) == name; }

struct TableFiles {
  std::vector<std::string> discarded;
  std::vector<std::string> copied;
  // Of `copied`, the InnoDB tables' files, which the copy leaves unsynced: IMPORT TABLESPACE
  // rewrites and syncs the ".ibd" before it succeeds (synced on the copy too, it would go to disk
  // twice), and the file system's sync after the imports takes the ".cfg" and ".frm" to disk
  // before the swap relies on them (a sync of each would cost a journal commit per table). A
  // failed import fails the restore, and a cut before it leaves only the run's own staging
  // database, so nothing is reported restored before it is on disk.
  std::vector<std::string> unsynced;
  std::vector<std::string> other_engine;  // tables whose files the server must reopen
};

// `table` made in `target` from its ShowCreate.
Error CreateTable(const std::string& target, core::SqlConn& conn, const TableData& table) {
  const std::string name = Qualified(target, table.Name);
  if (Error err = ExecStatement(conn, table.ShowCreate)) {
    base::LogDebug("Creating table {} using show create: {}", name, table.ShowCreate);
    return base::Wrap(err, "create table failed");
  }
  base::LogDebug("Table {} created", name);
  return {};
}

// `staging`: `target` is the run's own staging database, which holds none of these tables: the
// server's DROP TABLE IF EXISTS of a missing table still syncs its DDL recovery log six times
// (MariaDB 10.11), as much as the table's create.
Error ProcessTable(base::FileSystem& fs, restoreenv::RestoreConfigBase& config, core::SqlConn& conn,
                   core::SqlPool& host, const TableData& table, const std::string& target,
                   bool staging, TableFiles& files) {
  if (Error err = staging ? CreateTable(target, conn, table)
                          : DropAndCreateTable(target, conn, table)) {
    return err;
  }
  auto db_name = EncodeName(host, table.Database);
  if (!db_name) return db_name.error();
  auto table_name = EncodeName(host, table.Name);
  if (!table_name) return table_name.error();
  const std::string dir = base::JoinPath({config.MountPoint, config.BackupDb->DataDir(), *db_name});
  const std::string* engine = nullptr;
  for (const auto& [key, exts] : core::StorageEngineExtensions()) {
    if (::strcasecmp(key.c_str(), table.Engine.c_str()) == 0) engine = &key;
  }
  if (engine == nullptr)
    return base::NewError(fmt::format("unsupported table engine type {}", table.Engine));
  if (*engine == "Aria") {
    auto checked = exec::RunCommand(
        "aria_chk", {"--zerofill", "--silent", base::JoinPath({dir, *table_name + ".MAI"})});
    if (!checked) return checked.error();
  }
  if (*engine == "InnoDB") {
    if (Error err = ExecStatement(
            conn, "ALTER TABLE " + Qualified(target, table.Name) + " DISCARD TABLESPACE;")) {
      return base::Wrap(err, "alter table discard tablespace failed");
    }
    base::LogDebug("Tablespace {}.{} discarded", target, table.Name);
    files.discarded.push_back(table.Name);
  } else {
    files.other_engine.push_back(table.Name);
  }
  for (const std::string& ext : core::StorageEngineExtensions().at(*engine)) {
    const std::string path = base::JoinPath({dir, *table_name + ext});
    auto info = fs.Stat(path);
    if (!info) {
      if (*engine == "InnoDB" && ext == ".frm" && base::Is(info.error(), base::kNotExist)) {
        base::LogInfo(".frm omitted: {}", info.error().Message());
        continue;
      }
      return info.error();
    }
    if (Error err = AgeFile(path, *info)) return err;
    files.copied.push_back(*table_name + ext);
    if (*engine == "InnoDB") files.unsynced.push_back(files.copied.back());
  }
  return {};
}

Error RecoverTableFiles(const base::ContextPtr& ctx, base::FileSystem& fs,
                        restoreenv::RestoreConfigBase& config, core::SqlPool& host,
                        const std::string& target, const std::string& source,
                        const TableFiles& files) {
  if (files.copied.empty()) return {};
  auto target_name = EncodeName(host, target);
  if (!target_name) return target_name.error();
  auto source_name = EncodeName(host, source);
  if (!source_name) return source_name.error();
  const std::string destination = base::JoinPath({config.HostDb->DataDir(), *target_name});
  const std::string from = base::JoinPath({config.BackupDb->DataDir(), *source_name});
  fscopy::Parameters params =
      fscopy::CreateParameters(from, destination, config.MountPoint, files.copied, {}, std::nullopt,
                               fscopy::Extras::kRemoved);
  params.Unsynced = files.unsynced;
  return restoreenv::RecoverFiles(ctx, fs, config, params);
}

// Nothing is reported restored before a power cut or a crash of the host's server would keep it.
Error MakeHostDurable(core::SqlConn& conn, core::DB& host) {
  return internal::MakeDurable(conn, host.DataDir(), internal::kCheckpointLimit);
}

Error ImportInnoDBTablespaces(core::SqlConn& conn, const std::string& target,
                              const std::vector<std::string>& tables) {
  for (const std::string& t : tables) {
    if (Error err =
            ExecStatement(conn, "ALTER TABLE " + Qualified(target, t) + " IMPORT TABLESPACE;")) {
      return base::Wrap(err, "alter table import tablespace failed");
    }
  }
  return {};
}

// The tables of `db` into `into` (its staging database, or the target itself), put in place.
Error RestoreTables(const base::ContextPtr& ctx, base::FileSystem& fs,
                    restoreenv::RestoreConfigBase& config, core::SqlConn& conn, core::SqlPool& host,
                    bool special_ok, const std::string& target, const DatabaseTables& db) {
  const std::string& into = db.Staged != nullptr ? db.Staged->staging() : target;
  TableFiles files;
  for (const TableData& t : db.Tables) {
    if (!special_ok && !IsPlainFileName(t.Name)) {
      return base::NewError(fmt::format("table name {} contains special characters", t.Name));
    }
    if (Error err = ProcessTable(fs, config, conn, host, t, into, db.Staged != nullptr, files)) {
      return err;
    }
  }
  const std::string source = db.Tables.empty() ? db.Source : db.Tables.back().Database;
  // The server may hold the new empty tables open and write them on closing (Archive writes its
  // header): closed before the copy, they are reopened from the copied files afterwards.
  for (const std::string& t : files.other_engine) {
    if (Error err = ExecStatement(conn, "FLUSH TABLES " + Qualified(into, t) + ";")) return err;
  }
  if (Error err = RecoverTableFiles(ctx, fs, config, host, into, source, files)) {
    return err;
  }
  // Copied: from here on the tables go into place whole, and a signal waits for them.
  const restoreenv::SignalWaitsFor swap("putting the tables of " + target + " in place");
  for (const std::string& t : files.other_engine) {
    if (Error err = ExecStatement(conn, "FLUSH TABLES " + Qualified(into, t) + ";")) return err;
  }
  if (Error err = ImportInnoDBTablespaces(conn, into, files.discarded)) return err;
  // Behind the checkpoint, the imported tablespaces survive a crash at the swap that follows.
  if (!files.discarded.empty()) {
    if (Error err = MakeHostDurable(conn, *config.HostDb)) return err;
  }
  return {};
}

Error RestoreDatabase(const base::ContextPtr& ctx, base::FileSystem& fs,
                      restoreenv::RestoreConfigBase& config, core::SqlConn& conn,
                      core::SqlPool& host, bool special_ok, const std::string& target,
                      const DatabaseTables& db) {
  // Only copied table files are named by the encoded names, which an older host does not take
  // for special names: a database whose tables all came by dump (phase one routes them so) needs
  // none, only its routines, views, triggers and events.
  if (!special_ok && !db.Tables.empty() && !IsPlainFileName(target)) {
    return base::NewError(fmt::format("database name {} contains special characters", target));
  }
  // A failed or stopped load leaves the live tables alone and the next run starts afresh.
  if (Error err = RestoreTables(ctx, fs, config, conn, host, special_ok, target, db)) {
    return db.Staged != nullptr ? db.Staged->Abandon(err) : err;
  }
  if (db.Staged != nullptr) {
    return db.Staged->PutInPlace(fs, config, conn,
                                 [&] { return MakeHostDurable(conn, *config.HostDb); });
  }
  return LoadDefinitions(fs, config, conn, target,
                         db.Tables.empty() ? db.Source : db.Tables.back().Database);
}

}  // namespace

DatabaseTables ForPhaseTwo(std::unique_ptr<StagedDatabase> staged) {
  DatabaseTables out{staged->source(), staged->tables().files, nullptr};
  out.Tables.insert(out.Tables.end(), staged->tables().innodb.begin(),
                    staged->tables().innodb.end());
  out.Staged = std::move(staged);
  return out;
}

void Reverts::Apply() {
  for (auto it = list.rbegin(); it != list.rend(); ++it) (*it)();
  list.clear();
}

Error DisableForeignKeyChecks(core::SqlConn& conn, Reverts& reverts) {
  auto value = ReadOne(conn, "SELECT @@FOREIGN_KEY_CHECKS;");
  if (!value) return value.error();
  if (*value == "0") return {};
  if (Error err = ExecStatement(conn, "SET FOREIGN_KEY_CHECKS=0;")) return err;
  reverts.list.push_back([&conn, v = *value] {
    if (Error err = ExecStatement(conn, fmt::format("SET FOREIGN_KEY_CHECKS={};", std::stoi(v)))) {
      base::LogWarn("{}", err.Message());
    }
  });
  return {};
}

Error SetSQLMode(core::SqlConn& conn, Reverts& reverts) {
  auto mode = ReadOne(conn, "SELECT @@SQL_MODE;");
  if (!mode) return base::Wrap(mode.error(), "failed to fetch sql_mode");
  bool strict = false;
  for (const char* flag :
       {"STRICT_TRANS_TABLES", "STRICT_ALL_TABLES", "NO_ZERO_DATE", "NO_ZERO_IN_DATE"}) {
    strict = strict || mode->find(flag) != std::string::npos;
  }
  if (!strict) return {};
  if (Error err = ExecStatement(conn, "SET SQL_MODE='NO_AUTO_VALUE_ON_ZERO'")) {
    return base::Wrap(err, "failed to set sql_mode to NO_AUTO_VALUE_ON_ZERO");
  }
  reverts.list.push_back([&conn, m = *mode] {
    auto done = conn.Exec(nullptr, "SET SQL_MODE=?;", {m});
    if (!done) {
      base::LogWarn("failed to revert sql_mode: {}", done.error().Message());
    } else {
      base::LogInfo("SQL mode reverted to original: {}", m);
    }
  });
  return {};
}

Error RelaxInnodbRowFormat(core::SqlConn& conn, Reverts& reverts) {
  auto strict = ReadOne(conn, "SELECT @@SESSION.innodb_strict_mode;");
  if (!strict) return base::Wrap(strict.error(), "failed to fetch innodb_strict_mode");
  auto format = ReadOne(conn, "SELECT @@SESSION.innodb_default_row_format;");
  std::string format_read;
  if (!format) {
    base::LogInfo("innodb_default_row_format unavailable on host (assuming dynamic): {}",
                  format.error().Message());
  } else {
    format_read = *format;
  }
  const bool change_format = format && ::strcasecmp(format->c_str(), "DYNAMIC") != 0;
  const bool change_strict = *strict != "0";
  if (!change_strict && !change_format) return {};
  if (change_strict) {
    if (Error err = ExecStatement(conn, "SET SESSION innodb_strict_mode=0;")) {
      return base::Wrap(err, "failed to set innodb_strict_mode=0");
    }
    reverts.list.push_back([&conn, v = *strict] {
      if (Error err = ExecStatement(
              conn, fmt::format("SET SESSION innodb_strict_mode={};", std::stoi(v)))) {
        base::LogWarn("failed to revert innodb_strict_mode: {}", err.Message());
      }
    });
  }
  if (change_format) {
    if (Error err = ExecStatement(conn, "SET SESSION innodb_default_row_format='DYNAMIC';")) {
      return base::Wrap(err, "failed to set innodb_default_row_format='DYNAMIC'");
    }
    reverts.list.push_back([&conn, f = format_read] {
      auto done = conn.Exec(nullptr, "SET SESSION innodb_default_row_format=?;", {f});
      if (!done)
        base::LogWarn("failed to revert innodb_default_row_format: {}", done.error().Message());
    });
  }
  base::LogInfo(
      "relaxed innodb session vars for restore: strict_mode {}->0 (changed={}), "
      "default_row_format \"{}\"->DYNAMIC (changed={})",
      *strict, change_strict, format_read, change_format);
  return {};
}

Error PrepareHostForPhaseTwo(core::SqlConn& conn, Reverts& reverts) {
  if (Error err = DisableForeignKeyChecks(conn, reverts)) return err;
  if (Error err = SetSQLMode(conn, reverts)) return base::Wrap(err, "setSQLMode failed");
  if (Error err = RelaxInnodbRowFormat(conn, reverts)) {
    return base::Wrap(err, "relaxInnodbRowFormat failed");
  }
  return {};
}

Error DropAndCreateTable(const std::string& target, core::SqlConn& conn, const TableData& table) {
  const std::string name = Qualified(target, table.Name);
  if (Error err = ExecStatement(conn, "DROP TABLE IF EXISTS " + name + ";")) return err;
  base::LogDebug("Table {} dropped", name);
  return CreateTable(target, conn, table);
}

Error RecoverDatabasePhaseTwo(const base::ContextPtr& ctx, base::FileSystem& fs,
                              restoreenv::RestoreConfigBase& config, const TablesToCopy& tables) {
  const bool any = std::any_of(tables.begin(), tables.end(),
                               [](const auto& entry) { return !entry.second.empty(); });
  if (!any) return {};
  if (config.HostDb == nullptr) return base::NewError("no host database handle");
  auto host = config.HostDb->Handler();
  if (!host) return host.error();
  auto conn = (*host)->Conn(ctx);
  if (!conn) return conn.error();
  Reverts reverts;
  Error err = PrepareHostForPhaseTwo(**conn, reverts);
  if (!err) {
    auto special_ok = core::SupportedMariaVersion(*config.HostDb, core::MariaDb104Versions());
    if (!special_ok) err = special_ok.error();
    for (auto entry = tables.begin(); !err && entry != tables.end(); ++entry) {
      for (auto db = entry->second.begin(); !err && db != entry->second.end(); ++db) {
        err = RestoreDatabase(ctx, fs, config, **conn, **host, *special_ok, db->first, db->second);
      }
    }
  }
  if (!err) err = MakeHostDurable(**conn, *config.HostDb);
  reverts.Apply();
  return err;
}

}  // namespace agent::dbserver
