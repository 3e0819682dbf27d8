#include "agents/dbserver/staged_restore.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/dbserver/dump_load.h"
#include "agents/exec/stream.h"

namespace agent::dbserver {

using base::Error;
using base::Result;

namespace {

// FNV-1a: the same name for a target in every run and build.
std::string NameFor(const char* prefix, const std::string& target) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : target) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{}{:016x}", prefix, hash);
}

// 30 characters: user lock names end at 64.
std::string LockName(const std::string& target) { return NameFor("tarvo_restore_", target); }
std::string HoldDatabaseName(const std::string& target) { return NameFor("tarvo_hold_", target); }
std::string OutgoingDatabaseName(const std::string& target) {
  return NameFor("tarvo_out_", target);
}

Error Exec(core::SqlConn& conn, const std::string& sql,
           const std::vector<core::SqlArg>& args = {}) {
  auto done = conn.Exec(nullptr, sql, args);
  return done ? Error() : done.error();
}

// The first column of every row of `sql`.
Result<std::vector<std::string>> Column(core::SqlConn& conn, const std::string& sql,
                                        const std::vector<core::SqlArg>& args) {
  auto rows = conn.Query(nullptr, sql, args);
  if (!rows) return rows.error();
  base::ScopeExit close([&rows] { core::CloseRows(**rows); });
  std::vector<std::string> out;
  std::vector<std::string> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    out.push_back(row[0]);
  }
  return out;
}

Result<bool> DatabaseExists(core::SqlConn& conn, const std::string& database) {
  auto found = Column(
      conn, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME=?", {database});
  if (!found) return found.error();
  return !found->empty();
}

Error DropTriggers(core::SqlConn& conn, const std::string& database) {
  auto triggers =
      Column(conn, "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=?",
             {database});
  if (!triggers) return triggers.error();
  for (const std::string& t : *triggers) {
    if (Error err = Exec(conn, "DROP TRIGGER IF EXISTS " + core::QuoteIdentifier(database) + "." +
                                   core::QuoteIdentifier(t))) {
      return err;
    }
  }
  return {};
}

using Moves = std::vector<std::pair<std::string, std::string>>;  // from database, to database

// Every base table of each `from` into its `to`, in one statement: all move or none does.
Error MoveTables(core::SqlConn& conn, const Moves& moves) {
  std::string renames;
  for (const auto& [from, to] : moves) {
    auto tables = Column(conn,
                         "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=? "
                         "AND TABLE_TYPE='BASE TABLE'",
                         {from});
    if (!tables) return tables.error();
    for (const std::string& t : *tables) {
      const std::string name = core::QuoteIdentifier(t);
      renames += (renames.empty() ? "" : ", ") + core::QuoteIdentifier(from) + "." + name + " TO " +
                 core::QuoteIdentifier(to) + "." + name;
    }
  }
  if (renames.empty()) return {};
  if (Error err = Exec(conn, "RENAME TABLE " + renames)) {
    return base::Wrap(err, "moving the tables failed");
  }
  return {};
}

Error CreateEmpty(core::SqlConn& conn, const std::string& database) {
  const std::string quoted = core::QuoteIdentifier(database);
  if (Error err = Exec(conn, "DROP DATABASE IF EXISTS " + quoted)) return err;
  return Exec(conn, "CREATE DATABASE " + quoted);
}

// Tables of `hold` back into `target` (made anew if the panel dropped it), then `hold` goes.
Error PutBack(core::SqlConn& conn, const std::string& hold, const std::string& target) {
  if (Error err = Exec(conn, "CREATE DATABASE IF NOT EXISTS " + core::QuoteIdentifier(target))) {
    return err;
  }
  if (Error err = DropTriggers(conn, hold)) return err;
  if (Error err = MoveTables(conn, {{hold, target}})) return err;
  return Exec(conn, "DROP DATABASE " + core::QuoteIdentifier(hold));
}

bool PlainSqlMode(const std::string& mode) {
  return std::all_of(mode.begin(), mode.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || c == '_' || c == ','; });
}

// The stored procedures and functions of `staging` as a script for the client.
Result<std::string> RoutinesScript(core::SqlConn& conn, const std::string& staging) {
  auto rows = conn.Query(
      nullptr,
      "SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA=?",
      {staging});
  if (!rows) return rows.error();
  std::vector<std::pair<std::string, std::string>> routines;
  {
    base::ScopeExit close([&rows] { core::CloseRows(**rows); });
    std::vector<std::string> row;
    while ((*rows)->Next()) {
      if (Error err = (*rows)->Scan(row)) return err;
      routines.emplace_back(row[0], row[1]);
    }
  }
  std::string script;
  for (const auto& [type, name] : routines) {
    if (type != "PROCEDURE" && type != "FUNCTION") continue;
    auto shown = conn.Query(nullptr, "SHOW CREATE " + type + " " + core::QuoteIdentifier(staging) +
                                         "." + core::QuoteIdentifier(name));
    if (!shown) return shown.error();
    base::ScopeExit close([&shown] { core::CloseRows(**shown); });
    std::vector<std::optional<std::string>> row;
    if (!(*shown)->Next()) return base::NewError("no definition of " + type + " " + name);
    if (Error err = (*shown)->Scan(row)) return err;
    // Name, sql_mode, definition (NULL without the rights to see it).
    if (row.size() < 3 || !row[1] || !row[2] || !PlainSqlMode(*row[1])) {
      return base::NewError("unreadable definition of " + type + " " + name);
    }
    script += fmt::format(
        "SET SESSION sql_mode='{}';\nDROP {} IF EXISTS {};\nDELIMITER ;;\n{};;\nDELIMITER ;\n",
        *row[1], type, core::QuoteIdentifier(name), *row[2]);
  }
  return script;
}

// An event stays in its database when the tables move: each of `staging` follows them, replacing
// the target's of that name.
Error MoveEvents(core::SqlConn& conn, const std::string& staging, const std::string& target) {
  auto events = Column(
      conn, "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA=?", {staging});
  if (!events) return events.error();
  for (const std::string& e : *events) {
    const std::string to = core::QuoteIdentifier(target) + "." + core::QuoteIdentifier(e);
    if (Error err = Exec(conn, "DROP EVENT IF EXISTS " + to)) return err;
    if (Error err = Exec(conn, "ALTER EVENT " + core::QuoteIdentifier(staging) + "." +
                                   core::QuoteIdentifier(e) + " RENAME TO " + to)) {
      return err;
    }
  }
  return {};
}

Error DropWithStrayFiles(base::FileSystem& fs, core::DB& host, core::SqlConn& conn,
                         const std::string& staging) {
  const std::string drop = "DROP DATABASE IF EXISTS " + core::QuoteIdentifier(staging);
  if (!Exec(conn, drop)) return {};
  // What is left is only what the server does not know; the plain name keeps the path inside the
  // data directory.
  if (Error err = fs.RemoveAll(base::JoinPath({host.DataDir(), staging}))) return err;
  return Exec(conn, drop);
}

}  // namespace

const Error kDatabaseBeingRestored = base::NewError("database being restored by another run");

Result<std::shared_ptr<DatabaseRestoreLock>> DatabaseRestoreLock::Take(core::DB& host,
                                                                       const std::string& target) {
  auto pool = host.Handler();
  if (!pool) return pool.error();
  auto conn = (*pool)->Conn(nullptr);
  if (!conn) return conn.error();
  // The server would end the idle session after wait_timeout (8 hours by default), and the lock
  // with it, in the middle of a long restore.
  if (Error err = Exec(**conn, "SET SESSION wait_timeout=31536000")) {
    return base::Wrap(err, "locking database " + target + " failed");
  }
  const std::string name = LockName(target);
  // 1 taken, 0 held by another session (no wait), NULL an error.
  auto taken = Column(**conn, "SELECT COALESCE(GET_LOCK(?, 0), -1)", {name});
  if (!taken) return base::Wrap(taken.error(), "locking database " + target + " failed");
  if (taken->size() != 1 || (*taken)[0] == "-1") {
    return base::NewError("locking database " + target + " failed");
  }
  if ((*taken)[0] != "1") {
    return base::WrapWithText(kDatabaseBeingRestored, "database " + target +
                                                          " is being restored by another run; "
                                                          "try again once it has ended");
  }
  return std::shared_ptr<DatabaseRestoreLock>(new DatabaseRestoreLock(std::move(*conn), name));
}

DatabaseRestoreLock::~DatabaseRestoreLock() {
  if (Error err = Exec(*conn_, "DO RELEASE_LOCK(?)", {name_})) {
    base::LogWarn("releasing the restore lock {} failed: {}", name_, err.Message());
  }
}

std::string StagingDatabaseName(const std::string& target) {
  return NameFor("tarvo_stage_", target);
}

Error CreateStagingDatabase(base::FileSystem& fs, core::DB& host, core::SqlConn& conn,
                            const std::string& staging) {
  Error err = DropWithStrayFiles(fs, host, conn, staging);
  if (!err) err = Exec(conn, "CREATE DATABASE " + core::QuoteIdentifier(staging));
  if (err) return base::Wrap(err, "creating the staging database failed");
  return {};
}

void DropStagingDatabase(base::FileSystem& fs, core::DB& host, core::SqlConn& conn,
                         const std::string& staging) {
  if (Error err = DropWithStrayFiles(fs, host, conn, staging)) {
    base::LogWarn("dropping the staging database {} failed: {}", staging, err.Message());
  }
}

Error RecreateKeepingTables(core::SqlConn& conn, const std::string& target,
                            const std::function<base::Error()>& recreate) {
  const std::string hold = HoldDatabaseName(target);
  auto held = DatabaseExists(conn, hold);
  if (!held) return held.error();
  if (*held) {
    base::LogInfo("tables of {} held by an earlier run go back", target);
    if (Error err = PutBack(conn, hold, target)) return err;
  }
  auto live = DatabaseExists(conn, target);
  if (!live) return live.error();
  if (!*live) return recreate();
  if (Error err = CreateEmpty(conn, hold)) return err;
  if (Error err = DropTriggers(conn, target)) return err;
  if (Error err = MoveTables(conn, {{target, hold}})) return err;
  Error err = recreate();
  if (Error back = PutBack(conn, hold, target)) {
    return err ? err : base::Wrap(back, "putting the tables of " + target + " back failed");
  }
  return err;
}

Error PutStagedTablesInPlace(base::FileSystem& fs, core::DB& host, core::SqlConn& conn,
                             const std::string& staging, const std::string& target) {
  const std::string out = OutgoingDatabaseName(target);
  if (Error err = Exec(conn, "CREATE DATABASE IF NOT EXISTS " + core::QuoteIdentifier(target))) {
    return err;
  }
  if (Error err = CreateEmpty(conn, out)) return err;
  if (Error err = DropTriggers(conn, staging)) return err;
  if (Error err = DropTriggers(conn, target)) return err;
  if (Error err = MoveTables(conn, {{target, out}, {staging, target}})) return err;
  base::LogInfo("restored tables of {} in place", target);
  auto routines = RoutinesScript(conn, staging);
  if (!routines) return base::Wrap(routines.error(), "reading the staged routines failed");
  if (!routines->empty()) {
    exec::StringReader in(*routines);
    if (Error err = host.Load(in, target)) return base::Wrap(err, "loading the routines failed");
  }
  if (Error err = MoveEvents(conn, staging, target)) {
    return base::Wrap(err, "moving the events failed");
  }
  if (Error err = Exec(conn, "DROP DATABASE " + core::QuoteIdentifier(out))) return err;
  DropStagingDatabase(fs, host, conn, staging);
  return {};
}

StagedDatabase::~StagedDatabase() {
  if (!staging_.empty()) DropStagingDatabase(fs_, host_, *conn_, staging_);
}

DatabaseTables StagedDatabase::ForPhaseTwo(const std::string& source) {
  DatabaseTables out{source, tables_.files, std::exchange(staging_, ""), std::move(lock_)};
  out.Tables.insert(out.Tables.end(), tables_.innodb.begin(), tables_.innodb.end());
  return out;
}

Result<std::unique_ptr<StagedDatabase>> LoadDatabaseBesideLive(
    base::FileSystem& fs, restoreenv::RestoreConfigBase& config, bool innodb_file_per_table,
    const std::string& target, const std::string& source,
    const std::function<base::Error()>& recreate) {
  auto lock = DatabaseRestoreLock::Take(*config.HostDb, target);
  if (!lock) return lock.error();
  const std::string staging = StagingDatabaseName(target);
  auto split =
      DatabaseRecoveryPhaseOnePrep(fs, config, innodb_file_per_table, target, source, staging);
  if (!split) return split.error();
  auto pool = config.HostDb->Handler();
  if (!pool) return pool.error();
  auto conn = (*pool)->Conn(nullptr);
  if (!conn) return conn.error();
  core::SqlConn& host = **conn;
  if (Error err = CreateStagingDatabase(fs, *config.HostDb, host, staging)) return err;
  auto staged = std::make_unique<StagedDatabase>(fs, *config.HostDb, std::move(*lock),
                                                 std::move(*conn), staging, std::move(*split));
  const PhaseOneTables& tables = staged->tables();
  // The legacy restore's list is empty: its dump is the whole database, whose views stay behind
  // in the staging database and come to `target` from the views dump after the swap.
  if (config.LegacyDBRestore || !tables.dump.empty()) {
    if (Error err =
            RunMySQLDumpAndLoad(fs, config, tables.dump, tables.broken_views, source, staging)) {
      return err;
    }
  }
  if (Error err = RecreateKeepingTables(host, target, recreate)) return err;
  return staged;
}

}  // namespace agent::dbserver
