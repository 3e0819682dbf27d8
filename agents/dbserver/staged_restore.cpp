#include "agents/dbserver/staged_restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/text_format.h"
#include "agents/core/db/db.h"
#include "agents/core/db/table_file_name.h"
#include "agents/dbserver/dump_load.h"
#include "agents/dbserver/internal/innodb_checkpoint.h"
#include "agents/dbserver/internal/kept_definitions.h"
#include "agents/dbserver/internal/live_events.h"
#include "agents/dbserver/internal/refused_tables.h"
#include "agents/dbserver/internal/staging_room.h"
#include "agents/dbserver/internal/statements.h"
#include "agents/dbserver/login_privileges.h"

namespace agent::dbserver {

using base::Error;
using base::Result;
using internal::Column;
using internal::CreateEmpty;
using internal::DatabaseExists;
using internal::DropDefinitions;
using internal::Exec;
using internal::KeepDefinitions;
using internal::MakeKeptDefinitions;
using internal::MoveEvents;

namespace {

// The server's DROP DATABASE leaving a directory with files it does not know (ER_DB_DROP_RMDIR).
constexpr unsigned int kDropRmdirError = 1010;
constexpr auto kLockPingInterval = std::chrono::seconds(10);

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

// Every table and sequence of each `from` into its `to`, in one statement: all move or none does.
Error MoveTables(core::SqlConn& conn, const Moves& moves) {
  std::string renames;
  for (const auto& [from, to] : moves) {
    auto tables = Column(conn,
                         std::string("SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                                     "TABLE_SCHEMA=? AND ") +
                             internal::kRowTables,
                         {from});
    if (!tables) return tables.error();
    for (const std::string& t : *tables) {
      const std::string name = core::QuoteIdentifier(t);
      renames += (renames.empty() ? "" : ", ") + core::QuoteIdentifier(from) + "." + name + " TO " +
                 core::QuoteIdentifier(to) + "." + name;
    }
  }
  if (renames.empty()) return {};
  return Exec(conn, "RENAME TABLE " + renames);
}

// Tables and events of `hold` back into `target` (made anew if the panel dropped it), each event
// with the status `kept` holds for it, then `hold` goes.
Error PutBack(core::SqlConn& conn, const std::string& hold, const std::string& kept,
              const std::string& target) {
  if (Error err = Exec(conn, "CREATE DATABASE IF NOT EXISTS " + core::QuoteIdentifier(target))) {
    return err;
  }
  auto statuses = internal::KeptEventStatuses(conn, kept);
  if (!statuses) return statuses.error();
  if (Error err = DropTriggers(conn, hold)) return err;
  if (Error err = MoveTables(conn, {{hold, target}})) return err;
  if (Error err = MoveEvents(conn, hold, target, *statuses, "")) return err;
  return Exec(conn, "DROP DATABASE " + core::QuoteIdentifier(hold));
}

// Drops what a run killed after its swap left of the live tables in `target`.
Error DropOutgoingTables(core::SqlConn& conn, const RestoreNames& names,
                         const std::string& target) {
  auto left = Column(conn,
                     "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND "
                     "TABLE_NAME LIKE ?",
                     {target, names.OutgoingTablesLike(target)});
  if (!left) return left.error();
  if (left->empty()) return {};
  std::string drop;
  for (const std::string& t : *left) {
    drop +=
        (drop.empty() ? "" : ", ") + core::QuoteIdentifier(target) + "." + core::QuoteIdentifier(t);
  }
  return Exec(conn, "DROP TABLE IF EXISTS " + drop);
}

// In one RENAME TABLE, the tables and sequences of `target` give way to those of `staging`. A
// table with triggers cannot change database: the live ones take names of their own in `target`,
// their triggers with them, so that until this statement the live database is whole. Their names.
Result<std::vector<std::string>> SwapTables(core::SqlConn& conn, const RestoreNames& names,
                                            const std::string& target, const std::string& staging) {
  const std::string tables =
      std::string("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND ") +
      internal::kRowTables + " ORDER BY TABLE_NAME";
  auto live = Column(conn, tables, {target});
  if (!live) return live.error();
  auto staged = Column(conn, tables, {staging});
  if (!staged) return staged.error();
  const std::string in = core::QuoteIdentifier(target) + ".";
  std::vector<std::string> outgoing;
  std::string renames;
  for (const std::string& t : *live) {
    outgoing.push_back(names.OutgoingTable(target, outgoing.size()));
    renames += (renames.empty() ? "" : ", ") + in + core::QuoteIdentifier(t) + " TO " + in +
               core::QuoteIdentifier(outgoing.back());
  }
  for (const std::string& t : *staged) {
    const std::string name = core::QuoteIdentifier(t);
    renames += (renames.empty() ? "" : ", ") + core::QuoteIdentifier(staging) + "." + name +
               " TO " + in + name;
  }
  if (renames.empty()) return outgoing;
  if (Error err = Exec(conn, "RENAME TABLE " + renames)) return err;
  return outgoing;
}

constexpr char kWithoutAllDefinitions[] =
    "holds the backup's tables but not yet all its routines, events, views and triggers";

// A database left in between by a failure from here on: it waits for the next restore of it.
Error Unfinished(const std::string& target, const std::string& state, const Error& cause) {
  return base::Wrap(cause, fmt::format("database {} {}; the next restore of {} finishes it", target,
                                       state, target));
}

std::function<void()>& AfterSwap() {
  static std::function<void()> hook;
  return hook;
}

Error LockLost(const std::string& target, const Error& cause) {
  return base::WrapWithText(kRestoreLockLost,
                            "the restore lock of database " + target + " was lost" +
                                (cause ? "; its session: " + cause.Message() : ""));
}

}  // namespace

const Error kDatabaseBeingRestored = base::NewError("database being restored by another run");
const Error kRestoreLockLost = base::NewError("restore lock lost");

DatabaseRestoreLock::DatabaseRestoreLock(std::unique_ptr<core::SqlConn> conn, RestoreNames names,
                                         std::string target)
    : conn_(std::move(conn)),
      names_(std::move(names)),
      target_(std::move(target)),
      name_(names_.Lock(target_)) {
  pinger_ = std::thread([this] { KeepAlive(); });
}

Result<std::shared_ptr<DatabaseRestoreLock>> DatabaseRestoreLock::Take(core::SqlPool& host,
                                                                       const RestoreNames& names,
                                                                       const std::string& target) {
  auto conn = host.Conn(nullptr);
  if (!conn) return base::Wrap(conn.error(), "locking database " + target + " failed");
  // The session idles through the whole restore: the server would end it after wait_timeout (or
  // interactive_timeout, for a client that says it is one), as low as a minute on shared hosts.
  if (Error err = Exec(**conn,
                       "SET SESSION wait_timeout=31536000, interactive_timeout=31536000, "
                       "net_read_timeout=3600, net_write_timeout=3600")) {
    return base::Wrap(err, "locking database " + target + " failed");
  }
  // 1 taken, 0 held by another session (no wait), NULL an error.
  auto taken = Column(**conn, "SELECT COALESCE(GET_LOCK(?, 0), -1)", {names.Lock(target)});
  if (!taken) return base::Wrap(taken.error(), "locking database " + target + " failed");
  if (taken->size() != 1 || (*taken)[0] == "-1") {
    return base::NewError("locking database " + target + " failed");
  }
  if ((*taken)[0] != "1") {
    return base::WrapWithText(kDatabaseBeingRestored, "database " + target +
                                                          " is being restored by another run; "
                                                          "try again once it has ended");
  }
  return std::shared_ptr<DatabaseRestoreLock>(
      new DatabaseRestoreLock(std::move(*conn), names, target));
}

// A reaper of sleeping sessions goes by their idle time: a ping now and then keeps it short.
void DatabaseRestoreLock::KeepAlive() {
  std::unique_lock lock(mu_);
  while (!wake_.wait_for(lock, kLockPingInterval, [this] { return stopping_; })) {
    if (!lost_) (void)conn_->Ping(nullptr);
  }
}

Error DatabaseRestoreLock::Check() {
  std::lock_guard lock(mu_);
  if (lost_) return LockLost(target_, {});
  auto held = Column(*conn_, "SELECT COALESCE(IS_USED_LOCK(?) = CONNECTION_ID(), 0)", {name_});
  if (held && held->size() == 1 && (*held)[0] == "1") return {};
  lost_ = true;
  return LockLost(target_, held ? Error() : held.error());
}

DatabaseRestoreLock::~DatabaseRestoreLock() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  pinger_.join();
  // A lost lock may be another run's by now.
  if (lost_) return;
  if (Error err = Exec(*conn_, "DO RELEASE_LOCK(?)", {name_})) {
    base::LogWarn("releasing the restore lock of {} failed: {}", target_, err.Message());
  }
}

Error DropThroughServer(base::FileSystem& fs, const std::string& data_dir, core::SqlConn& conn,
                        const std::string& database) {
  const std::string drop = "DROP DATABASE IF EXISTS " + core::QuoteIdentifier(database);
  const auto left = [&database](const Error& err) {
    return base::Wrap(
        err, "dropping database " + database + " failed; it stays for the next run to drop");
  };
  auto done = conn.Exec(nullptr, drop);
  if (done) return {};
  // Any other failure, a server gone above all, says nothing of what the server still holds
  // there: InnoDB's redo log may name its tablespaces, and a server that finds them missing does
  // not start.
  const core::SqlError* sql = base::As<core::SqlError>(done.error());
  if (sql == nullptr || sql->code != kDropRmdirError) return left(done.error());
  auto known = Column(conn, "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=?",
                      {database});
  if (!known) return left(known.error());
  if (!known->empty()) return left(done.error());
  // The encoded name holds no "/" and is never "." or "..": a direct child of the data directory.
  const std::optional<std::string> encoded = core::TableFileName(database);
  if (!encoded || encoded->empty()) {
    return left(base::NewError("database name " + base::Quote(database) + " has no file name"));
  }
  const std::string dir = base::JoinPath({data_dir, *encoded});
  auto entries = fs.ReadDir(dir);
  if (!entries) return left(entries.error());
  for (const base::FileInfo& e : *entries) {
    if (Error err = fs.RemoveAll(base::JoinPath({dir, e.name}))) return left(err);
  }
  base::LogInfo("removed {} file(s) the server did not know from {}", entries->size(), dir);
  if (Error err = Exec(conn, drop)) return left(err);
  return {};
}

namespace {

// `cause` of a failure between the swap and the end of the definitions' load: the database
// `target` holds the backup's tables, not yet all the rest, and the next restore of it finishes
// it.
Error UnfinishedRestore(const std::string& target, const Error& cause) {
  return Unfinished(target, kWithoutAllDefinitions, cause);
}

// Fails, naming them, when `staging` lacks any of `restored`: a copy that lost a table on its way
// never takes the live tables' place.
Error CheckStagedWhole(core::SqlConn& conn, const std::string& staging,
                       const std::set<std::string>& restored) {
  auto staged = Column(conn,
                       std::string("SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                                   "TABLE_SCHEMA=? AND ") +
                           internal::kRowTables,
                       {staging});
  if (!staged) return staged.error();
  std::string missing;
  for (const std::string& t : restored) {
    if (std::find(staged->begin(), staged->end(), t) != staged->end()) continue;
    missing += (missing.empty() ? "" : ", ") + base::Quote(t);
  }
  if (missing.empty()) return {};
  return base::NewError("the staged copy lacks " + missing + " of the backup's tables");
}

// The swap and what follows it in the staging database (StagedDatabase::PutInPlace). A failure
// before the RENAME says the live database is as it was (but for the unreadable tables the run
// `dropped`); one after it is UnfinishedRestore.
Error PutStagedTablesInPlace(base::FileSystem& fs, core::DB& host, core::SqlConn& conn,
                             DatabaseRestoreLock& lock, const std::string& staging,
                             const std::set<std::string>& restored,
                             const std::vector<std::string>& dropped) {
  const std::string& target = lock.target();
  const RestoreNames& names = lock.names();
  // Until the swap, the live database is as it was.
  const auto as_it_was = [&](const Error& err) {
    return base::Wrap(err, internal::LiveDatabaseBeforeSwap(target, dropped) +
                               "; putting the backup's tables in its place failed");
  };
  if (Error err = lock.Check()) return err;
  if (Error err = Exec(conn, "CREATE DATABASE IF NOT EXISTS " + core::QuoteIdentifier(target))) {
    return as_it_was(err);
  }
  // Earlier versions moved the live tables into a database of their own.
  for (const std::string& out : {RestoreNames::LegacyOutgoing(target), names.Outgoing(target)}) {
    if (Error err = Exec(conn, "DROP DATABASE IF EXISTS " + core::QuoteIdentifier(out))) {
      return as_it_was(err);
    }
  }
  if (Error err = DropOutgoingTables(conn, names, target)) return as_it_was(err);
  // The backup's triggers come with its definitions afterwards.
  if (Error err = DropTriggers(conn, staging)) return as_it_was(err);
  if (Error err = CheckStagedWhole(conn, staging, restored)) return as_it_was(err);
  if (Error err = lock.Check()) return err;
  // The live events go aside first: after the swap they would run on the backup's tables until
  // their drop. Should the swap fail, they come back.
  auto events = internal::ReadEventStatuses(conn, target);
  if (!events) return as_it_was(events.error());
  const std::string hold = names.Hold(target);
  const std::string kept = names.Kept(target);
  const auto not_swapped = [&](const Error& err) {
    if (events->empty()) return as_it_was(err);
    auto aside = DatabaseExists(conn, hold);
    Error back = aside ? Error() : aside.error();
    if (!back && *aside) back = PutBack(conn, hold, kept, target);
    if (!back) back = Exec(conn, "DROP DATABASE IF EXISTS " + core::QuoteIdentifier(kept));
    if (!back) return as_it_was(err);
    return Unfinished(target, "is as it was but for its events, which may wait in " + hold,
                      base::Join({err, back}));
  };
  if (!events->empty()) {
    if (Error err = internal::SetEventsAside(conn, target, hold, kept)) return not_swapped(err);
  }
  auto outgoing = SwapTables(conn, names, target, staging);
  if (!outgoing) return not_swapped(outgoing.error());
  if (AfterSwap()) AfterSwap()();
  base::LogInfo("restored tables of {} in place", target);
  const auto unfinished = [&target](const Error& err) { return UnfinishedRestore(target, err); };
  for (const std::string& aside : {hold, kept}) {
    if (Error err = Exec(conn, "DROP DATABASE IF EXISTS " + core::QuoteIdentifier(aside))) {
      return unfinished(err);
    }
  }
  if (Error err = DropOutgoingTables(conn, names, target)) return unfinished(err);
  if (Error err = DropDefinitions(conn, target)) return unfinished(err);
  // The restore is done: a staging database left now is only dropped by the next run.
  if (Error err = DropThroughServer(fs, host.DataDir(), conn, staging))
    base::LogWarn("{}", err.Message());
  return {};
}

}  // namespace

Result<std::string> CreateStagingDatabase(base::FileSystem& fs, core::DB& host, core::SqlConn& conn,
                                          DatabaseRestoreLock& lock) {
  const std::string& target = lock.target();
  if (Error err = lock.Check()) return err;
  auto left =
      Column(conn, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME LIKE ?",
             {lock.names().StagingLike(target)});
  if (!left) return base::Wrap(left.error(), "looking for earlier staging databases failed");
  left->push_back(RestoreNames::LegacyStaging(target));
  for (const std::string& earlier : *left) {
    if (Error err = DropThroughServer(fs, host.DataDir(), conn, earlier)) return err;
  }
  auto staging = lock.names().NewStaging(target);
  if (!staging) return staging.error();
  if (Error err = Exec(conn, "CREATE DATABASE " + core::QuoteIdentifier(*staging))) {
    return base::Wrap(err, "creating the staging database failed");
  }
  return *staging;
}

Error RecreateKeepingTables(core::SqlConn& conn, DatabaseRestoreLock& lock,
                            const std::function<base::Error()>& recreate,
                            const std::vector<std::string>& dropped) {
  const std::string& target = lock.target();
  const std::string hold = lock.names().Hold(target);
  const std::string kept = lock.names().Kept(target);
  const std::string definitions_aside = " and " + kept + " (its views, routines and triggers)";
  std::string aside = "waits in " + hold + " (its tables and events)" + definitions_aside;
  if (Error err = lock.Check()) return err;
  for (const std::string& earlier : {hold, RestoreNames::LegacyHold(target)}) {
    auto held = DatabaseExists(conn, earlier);
    if (!held) return held.error();
    if (!*held) continue;
    base::LogInfo("tables of {} held by an earlier run go back", target);
    if (Error err = PutBack(conn, earlier, kept, target)) return Unfinished(target, aside, err);
  }
  if (Error err = MakeKeptDefinitions(conn, kept, target)) return Unfinished(target, aside, err);
  auto live = DatabaseExists(conn, target);
  if (!live) return live.error();
  if (!*live) return recreate();
  // Everything the panel's drop takes goes aside, and comes back as soon as the panel is done.
  // Until the definitions are kept the live database is whole: a failure says so.
  auto any_kept = KeepDefinitions(conn, target, kept);
  if (!any_kept) {
    return base::Wrap(any_kept.error(), internal::LiveDatabaseBeforeSwap(target, dropped) +
                                            "; keeping its views, routines, triggers and events "
                                            "aside failed");
  }
  if (!*any_kept) aside.resize(aside.size() - definitions_aside.size());
  if (Error err = CreateEmpty(conn, hold)) return Unfinished(target, aside, err);
  if (Error err = DropTriggers(conn, target)) return Unfinished(target, aside, err);
  if (Error err = MoveTables(conn, {{target, hold}})) return Unfinished(target, aside, err);
  // Disabled while aside: an event of the holding database would run on the tables held there.
  if (Error err = MoveEvents(conn, target, hold, {}, "DISABLED")) {
    return Unfinished(target, aside, err);
  }
  Error err = recreate();
  // Another run may be moving them by now: they wait for the next run.
  if (Error lost = lock.Check()) return base::Join({err, Unfinished(target, aside, lost)});
  if (Error back = PutBack(conn, hold, kept, target)) {
    back = Unfinished(target, aside, base::Wrap(back, "putting the tables back failed"));
    return err ? base::Join({err, back}) : back;
  }
  if (Error back = MakeKeptDefinitions(conn, kept, target)) {
    back = Unfinished(target, "waits in " + kept + " for its views, routines and triggers", back);
    return err ? base::Join({err, back}) : back;
  }
  return err;
}

void TEST_SetAfterSwap(std::function<void()> hook) { AfterSwap() = std::move(hook); }

StagedDatabase::~StagedDatabase() {
  // Stopped between the phases: the error that stopped it says nothing of the dropped tables.
  if (!staging_.empty() && !dropped_.empty()) {
    base::LogWarn("the restore of {} stopped before its swap: {}", target(),
                  internal::LiveDatabaseBeforeSwap(target(), dropped_));
  }
  if (Error err = DropStaging()) base::LogWarn("{}", err.Message());
}

Error StagedDatabase::DropStaging() {
  if (staging_.empty()) return {};
  const std::string staging = std::exchange(staging_, "");
  const auto left = [&staging](const Error& err) {
    return base::Wrap(
        err, "dropping database " + staging + " failed; it stays for the next run to drop");
  };
  auto pool = host_.Handler();
  if (!pool) return left(pool.error());
  auto conn = (*pool)->Conn(nullptr);
  if (!conn) return left(conn.error());
  return DropThroughServer(fs_, host_.DataDir(), **conn, staging);
}

Error StagedDatabase::Abandon(const Error& cause) {
  if (dropped_.empty()) return DropStagingAfter(cause);
  return DropStagingAfter(base::Wrap(cause, internal::LiveDatabaseBeforeSwap(target(), dropped_) +
                                                "; making the backup's tables beside it failed"));
}

Error StagedDatabase::DropStagingAfter(const Error& cause) {
  Error dropped = DropStaging();
  return dropped ? base::Join({cause, dropped}) : cause;
}

Error StagedDatabase::PutInPlace(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                                 core::SqlConn& conn,
                                 const std::function<base::Error()>& make_durable) {
  if (staging_.empty()) return base::NewError("database " + target() + " has nothing staged");
  if (Error err =
          PutStagedTablesInPlace(fs, host_, conn, *lock_, staging_, tables_.restored, dropped_)) {
    return DropStagingAfter(err);
  }
  staging_.clear();
  const auto unfinished = [this](const Error& err) { return UnfinishedRestore(target(), err); };
  if (Error err = lock_->Check()) return unfinished(err);
  if (Error err = LoadDefinitions(fs, config, conn, target(), source_)) return unfinished(err);
  if (Error err = make_durable()) return unfinished(err);
  // A second run may have taken the database meanwhile: this one has not restored it alone.
  if (Error err = lock_->Check()) return unfinished(err);
  return {};
}

Result<std::unique_ptr<StagedDatabase>> LoadDatabaseBesideLive(
    base::FileSystem& fs, restoreenv::RestoreConfigBase& config, bool innodb_file_per_table,
    const std::string& target, const std::string& source,
    const std::function<base::Error()>& recreate) {
  if (config.HostDb == nullptr) return base::NewError("no host database handle");
  auto names = RestoreNames::Load(config.RestoreKeyFile);
  if (!names) return names.error();
  auto pool = config.HostDb->Handler();
  if (!pool) return pool.error();
  auto lock = DatabaseRestoreLock::Take(**pool, *names, target);
  if (!lock) return lock.error();
  auto conn = (*pool)->Conn(nullptr);
  if (!conn) return conn.error();
  core::SqlConn& host = **conn;
  // Before any change: a login that lacks a privilege or cannot make the restore durable, too
  // little room for it.
  if (Error err = CheckRestoreLogin(host, target)) return err;
  if (Error err = internal::CheckCheckpointSwitch(host)) return err;
  if (Error err = internal::CheckStagingRoom(fs, config, target, source)) return err;
  const auto as_it_was = [&target](const Error& err) {
    return base::Wrap(
        err, "database " + target + " is as it was; loading the backup's tables beside it failed");
  };
  auto staging = CreateStagingDatabase(fs, *config.HostDb, host, **lock);
  if (!staging) return as_it_was(staging.error());
  // Dropped on failure here, so that the run's error names what it leaves.
  const auto fail = [&](const Error& err) -> Error {
    Error dropped = DropThroughServer(fs, config.HostDb->DataDir(), host, *staging);
    return dropped ? base::Join({err, dropped}) : err;
  };
  auto split =
      DatabaseRecoveryPhaseOnePrep(fs, config, innodb_file_per_table, target, source, *staging);
  if (!split) return fail(as_it_was(split.error()));
  const PhaseOneTables& tables = *split;
  // The legacy restore's list is empty: its dump is the whole database but its views, which come
  // to `target` with the definitions after the swap.
  if (config.LegacyDBRestore || !tables.dump.empty()) {
    if (Error err =
            RunMySQLDumpAndLoad(fs, config, tables.dump, tables.broken_views, source, *staging)) {
      return fail(as_it_was(err));
    }
  }
  // A live table that the server refuses could not be moved aside; the backup's replaces it.
  if (Error err = (*lock)->Check()) return fail(err);
  auto dropped = internal::DropTablesWhoseFileDisagrees(host, config.HostDb->DataDir(), target);
  if (!dropped) return fail(dropped.error());
  if (Error err = RecreateKeepingTables(host, **lock, recreate, *dropped)) return fail(err);
  return std::make_unique<StagedDatabase>(fs, *config.HostDb, std::move(*lock), source, *staging,
                                          std::move(*split), std::move(*dropped));
}

}  // namespace agent::dbserver
