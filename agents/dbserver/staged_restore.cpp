#include "agents/dbserver/staged_restore.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include "agents/base/log.h"
#include "agents/base/text_format.h"
#include "agents/core/db/db.h"
#include "agents/dbserver/dump_load.h"
#include "agents/dbserver/internal/aside_databases.h"
#include "agents/dbserver/internal/drop_through_server.h"
#include "agents/dbserver/internal/innodb_checkpoint.h"
#include "agents/dbserver/internal/kept_definitions.h"
#include "agents/dbserver/internal/live_events.h"
#include "agents/dbserver/internal/purge_pause.h"
#include "agents/dbserver/internal/refused_tables.h"
#include "agents/dbserver/internal/staging_room.h"
#include "agents/dbserver/internal/statements.h"
#include "agents/dbserver/login_privileges.h"

namespace agent::dbserver {

using base::Error;
using base::Result;
using internal::AsideDatabases;
using internal::Column;
using internal::DatabaseExists;
using internal::DropDefinitions;
using internal::DropTriggers;
using internal::Exec;

namespace {

constexpr auto kLockPingInterval = std::chrono::seconds(10);

// Drops what a run of an earlier version killed after its swap left of the live tables in
// `target`, under names of their own.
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

// In one RENAME TABLE, the staged tables and sequences into `target`, emptied of its own
// before (AsideDatabases::MoveAside), with the swap's marker.
Error SwapTables(core::SqlConn& conn, const AsideDatabases& aside, const std::string& staging) {
  auto staged = Column(conn,
                       std::string("SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                                   "TABLE_SCHEMA=? AND ") +
                           internal::kRowTables + " ORDER BY TABLE_NAME",
                       {staging});
  if (!staged) return staged.error();
  std::string renames;
  for (const std::string& t : *staged) {
    const std::string name = core::QuoteIdentifier(t);
    renames += core::QuoteIdentifier(staging) + "." + name + " TO " +
               core::QuoteIdentifier(aside.target()) + "." + name + ", ";
  }
  return Exec(conn, "RENAME TABLE " + renames + aside.MarkSwapped());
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
  return internal::DropThroughServer(fs, data_dir, conn, database);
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

AsideDatabases AsideOf(base::FileSystem& fs, const std::string& data_dir,
                       const DatabaseRestoreLock& lock) {
  const std::string& target = lock.target();
  return AsideDatabases(fs, data_dir, target, lock.names().Hold(target), lock.names().Kept(target));
}

// The swap and what follows it in the staging database (StagedDatabase::PutInPlace). A failure
// before the RENAME says the live database is as it was (but for the unreadable tables the run
// `dropped`); one after it is UnfinishedRestore.
//
// The live database goes aside as for the panel's recreate (AsideDatabases), its tables too, and
// durable, before the staged tables come in: InnoDB cannot replay a rename onto a file that is
// still there after a power cut (it does not start then), nor one whose file renames the cut
// took away, and its tenant never sees tables of ours in it.
Error PutStagedTablesInPlace(base::FileSystem& fs, core::DB& host, core::SqlConn& conn,
                             DatabaseRestoreLock& lock, const std::string& staging,
                             const std::set<std::string>& restored,
                             const std::vector<std::string>& dropped) {
  const std::string& target = lock.target();
  const RestoreNames& names = lock.names();
  const AsideDatabases aside = AsideOf(fs, host.DataDir(), lock);
  std::unique_ptr<internal::PurgePause> pause;
  if (auto pool = host.Handler()) {
    pause = internal::PurgePause::ForFulltextTables(**pool, {target, staging, aside.hold()});
  }
  // Until the swap, the live database is as it was.
  const auto as_it_was = [&](const Error& err) {
    return base::Wrap(err, internal::LiveDatabaseBeforeSwap(target, dropped) +
                               "; putting the backup's tables in its place failed");
  };
  if (Error err = lock.Check()) return err;
  if (Error err = Exec(conn, "CREATE DATABASE IF NOT EXISTS " + core::QuoteIdentifier(target))) {
    return as_it_was(err);
  }
  // Earlier versions moved the live tables into a database of their own, or aside in the target.
  for (const std::string& out : {RestoreNames::LegacyOutgoing(target), names.Outgoing(target)}) {
    if (Error err = aside.Drop(conn, out)) return as_it_was(err);
  }
  if (Error err = DropOutgoingTables(conn, names, target)) return as_it_was(err);
  // The backup's triggers come with its definitions afterwards.
  if (Error err = DropTriggers(conn, staging)) return as_it_was(err);
  if (Error err = CheckStagedWhole(conn, staging, restored)) return as_it_was(err);
  if (Error err = lock.Check()) return err;
  if (auto kept = aside.Keep(conn, true); !kept) return as_it_was(kept.error());
  const std::string where = aside.Where();
  const auto not_swapped = [&](const Error& err) {
    if (Error back = aside.Finish(conn)) return Unfinished(target, where, base::Join({err, back}));
    return as_it_was(err);
  };
  // The live events go aside first: after the swap they would run on the backup's tables until
  // their drop.
  if (Error err = aside.MoveAside(conn, true)) return not_swapped(err);
  if (Error err = internal::WaitForEventRuns(conn, target)) return not_swapped(err);
  // Another run may be restoring it by now: what waits aside is the next run's.
  if (Error err = lock.Check()) return Unfinished(target, where, err);
  if (Error err = SwapTables(conn, aside, staging)) return not_swapped(err);
  if (AfterSwap()) AfterSwap()();
  base::LogInfo("restored tables of {} in place", target);
  const auto unfinished = [&target](const Error& err) { return UnfinishedRestore(target, err); };
  // The swap on disk before what it replaced goes.
  if (Error err = aside.Durable(conn)) return unfinished(err);
  if (Error err = aside.Finish(conn)) return unfinished(err);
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

Error RecreateKeepingTables(base::FileSystem& fs, const std::string& data_dir, core::SqlConn& conn,
                            DatabaseRestoreLock& lock, const std::function<base::Error()>& recreate,
                            const std::vector<std::string>& dropped) {
  const std::string& target = lock.target();
  const AsideDatabases aside = AsideOf(fs, data_dir, lock);
  const std::string where = aside.Where();
  if (Error err = lock.Check()) return err;
  auto earlier = aside.AnyAside(conn);
  if (!earlier) return earlier.error();
  if (*earlier) base::LogInfo("what an earlier run of {} set aside is finished first", target);
  if (Error err = aside.PutBack(conn, RestoreNames::LegacyHold(target))) {
    return Unfinished(target, where, err);
  }
  if (Error err = aside.Finish(conn)) return Unfinished(target, where, err);
  auto live = DatabaseExists(conn, target);
  if (!live) return live.error();
  if (!*live) return recreate();
  // Everything the panel's drop takes goes aside, and comes back as soon as the panel is done.
  // Until the definitions are kept the live database is whole: a failure says so.
  if (auto kept = aside.Keep(conn, false); !kept) {
    return base::Wrap(kept.error(), internal::LiveDatabaseBeforeSwap(target, dropped) +
                                        "; keeping its views, routines, triggers and events "
                                        "aside failed");
  }
  if (Error err = aside.MoveAside(conn, true)) return Unfinished(target, where, err);
  // A power cut while an earlier run made its definitions may have left the server's unfinished
  // files, which would keep the panel's drop from removing the directory. Its tables are aside.
  if (auto left = internal::RemoveDefinitionLeftovers(fs, data_dir, target, true); !left) {
    return Unfinished(target, where, left.error());
  }
  Error err = recreate();
  // Another run may be moving them by now: they wait for the next run.
  if (Error lost = lock.Check()) return base::Join({err, Unfinished(target, where, lost)});
  if (Error back = aside.Finish(conn)) {
    back = Unfinished(target, where, base::Wrap(back, "putting the tables back failed"));
    return err ? base::Join({err, back}) : back;
  }
  // Back as it was, but for the tables dropped before: the panel's error alone would hide them.
  if (err && !dropped.empty()) {
    return base::Wrap(err, internal::LiveDatabaseBeforeSwap(target, dropped) +
                               "; the panel's re-creation of it failed");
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
  {
    const auto pause =
        internal::PurgePause::ForFulltextTables(**pool, {target, (*lock)->names().Hold(target)});
    if (Error err =
            RecreateKeepingTables(fs, config.HostDb->DataDir(), host, **lock, recreate, *dropped)) {
      return fail(err);
    }
  }
  return std::make_unique<StagedDatabase>(fs, *config.HostDb, std::move(*lock), source, *staging,
                                          std::move(*split), std::move(*dropped));
}

}  // namespace agent::dbserver
