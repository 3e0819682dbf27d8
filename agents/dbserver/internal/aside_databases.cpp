/*
 * Sets a target database's contents aside in two other databases and later drops them or puts them
 * back. Keep saves the definitions and creates the holding database, then MoveAside empties the
 * target into it. MarkSwapped supplies a rename that records a completed swap, and Finish reads
 * that record through Swapped to choose between dropping and restoring. Changes are made durable
 * between stages, because each stage destroys something that only the one before has saved.
 */
#include "agents/dbserver/internal/aside_databases.h"

#include <utility>

#include "agents/base/log.h"
#include "agents/core/db/db.h"
#include "agents/dbserver/internal/drop_through_server.h"
#include "agents/dbserver/internal/durable_restore.h"
#include "agents/dbserver/internal/kept_definitions.h"
#include "agents/dbserver/internal/live_events.h"
#include "agents/dbserver/internal/split_tables.h"
#include "agents/dbserver/internal/statements.h"

namespace agent::dbserver::internal {

using base::Error;
using base::Result;

namespace {

constexpr char kSwapPending[] = "swap_pending";
constexpr char kSwapDone[] = "swap_done";

}  // namespace

// Stops at the first failure, with earlier triggers already gone. Callers run it before
// MoveTables, since the server refuses to rename a table with triggers into another database.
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

// Moves all tables in one statement, such as RENAME TABLE `a`.`t1` TO `b`.`t1`, `a`.`t2` TO
// `b`.`t2`. No tables means no statement, as an empty list would be a syntax error.
Error MoveTables(core::SqlConn& conn, const std::string& from, const std::string& to) {
  auto tables = Column(conn,
                       std::string("SELECT TABLE_NAME FROM information_schema.TABLES WHERE "
                                   "TABLE_SCHEMA=? AND ") +
                           kRowTables,
                       {from});
  if (!tables) return tables.error();
  std::string renames;
  for (const std::string& t : *tables) {
    const std::string name = core::QuoteIdentifier(t);
    renames += (renames.empty() ? "" : ", ") + core::QuoteIdentifier(from) + "." + name + " TO " +
               core::QuoteIdentifier(to) + "." + name;
  }
  if (renames.empty()) return {};
  return Exec(conn, "RENAME TABLE " + renames);
}

std::string AsideDatabases::Where() const {
  return "waits in " + hold_ + " (its tables and events) and " + kept_ +
         " (its views, routines and triggers)";
}

Error AsideDatabases::Durable(core::SqlConn& conn) const {
  return MakeDurable(conn, data_dir_, kCheckpointLimit);
}

Error AsideDatabases::Drop(core::SqlConn& conn, const std::string& database) const {
  return DropThroughServer(fs_, data_dir_, conn, database);
}

Result<bool> AsideDatabases::Keep(core::SqlConn& conn, bool for_swap) const {
  // Leftovers of an earlier round go first; otherwise creating the holding database below would
  // fail on an existing name.
  for (const std::string& earlier : {kept_, hold_}) {
    if (Error err = Drop(conn, earlier)) return err;
  }
  auto any = KeepDefinitions(conn, target_, kept_);
  if (!any) return any.error();
  // The marker must exist before the swap, so that the swap only has to rename it.
  if (for_swap) {
    if (Error err = Exec(conn, "CREATE TABLE " + core::QuoteIdentifier(kept_) + "." + kSwapPending +
                                   " (id INT) ENGINE=InnoDB")) {
      return err;
    }
  }
  if (Error err = Exec(conn, "CREATE DATABASE " + core::QuoteIdentifier(hold_))) return err;
  // The saved definitions must be on disk before MoveAside drops the target's triggers. The
  // returned flag is the one KeepDefinitions gave.
  if (Error err = Durable(conn)) return err;
  return *any;
}

// Needs Keep to have run: the triggers dropped here survive only as saved definitions. With
// `tables` false, triggers and events still leave the target but its tables stay.
Error AsideDatabases::MoveAside(core::SqlConn& conn, bool tables) const {
  if (Error err = DropTriggers(conn, target_)) return err;
  // Disabled while aside: an event of the holding database would run on the tables held there.
  if (Error err = MoveEvents(conn, target_, hold_, {}, "DISABLED")) return err;
  if (tables) {
    if (Error err = MoveTables(conn, target_, hold_)) return err;
  }
  return Durable(conn);
}

// Returns only a rename pair, for example `k`.swap_pending TO `k`.swap_done for a kept_ of "k", to
// be placed in a RENAME TABLE statement with other pairs.
std::string AsideDatabases::MarkSwapped() const {
  const std::string kept = core::QuoteIdentifier(kept_) + ".";
  return kept + kSwapPending + " TO " + kept + kSwapDone;
}

Result<bool> AsideDatabases::Swapped(core::SqlConn& conn) const {
  // The dictionary, not the definition files: the rename's commit is on disk with the swap's.
  auto found = Column(conn, "SELECT NAME FROM information_schema.INNODB_SYS_TABLES WHERE NAME=?",
                      {kept_ + "/" + kSwapDone});
  // InnoDB lists tables as "database/table", hence the slash in the name sought. Without a marker
  // the answer is false, which leads Finish to restore.
  if (!found) return found.error();
  return !found->empty();
}

// Either database alone counts: Finish drops the holding one first, so an interrupted run can
// leave just the other.
Result<bool> AsideDatabases::AnyAside(core::SqlConn& conn) const {
  for (const std::string& db : {hold_, kept_}) {
    auto there = DatabaseExists(conn, db);
    if (!there) return there.error();
    if (*there) return true;
  }
  return false;
}

Error AsideDatabases::PutBack(core::SqlConn& conn, const std::string& hold) const {
  auto there = DatabaseExists(conn, hold);
  if (!there) return there.error();
  // A holding database that is already gone means nothing to move, so a repeated call succeeds.
  if (!*there) return {};
  if (Error err = Exec(conn, "CREATE DATABASE IF NOT EXISTS " + core::QuoteIdentifier(target_))) {
    return err;
  }
  // MoveAside disabled the events, so their former statuses have to come from the kept
  // definitions. kept_ must therefore outlive this call.
  auto statuses = KeptEventStatuses(conn, kept_);
  if (!statuses) return statuses.error();
  // A cut in the move either way may have split its last table.
  for (const auto& [from, to] : {std::pair(hold, target_), std::pair(target_, hold)}) {
    if (auto joined = JoinSplitTables(fs_, data_dir_, conn, from, to); !joined) {
      return joined.error();
    }
  }
  if (Error err = DropTriggers(conn, hold)) return err;
  if (Error err = MoveTables(conn, hold, target_)) return err;
  if (Error err = MoveEvents(conn, hold, target_, *statuses, "")) return err;
  // Back in place on disk before the holding database's files go.
  if (Error err = Durable(conn)) return err;
  return Drop(conn, hold);
}

// Can be run again after an interruption, because kept_ goes last. It holds the swap marker: were
// it dropped before the holding database, a second run would find no marker and put the old tables
// back over a finished swap.
Error AsideDatabases::Finish(core::SqlConn& conn) const {
  auto swapped = Swapped(conn);
  if (!swapped) return swapped.error();
  if (*swapped) {
    base::LogInfo("the swap of {} was done: what was set aside for it goes", target_);
    if (Error err = Drop(conn, hold_)) return err;
  } else if (Error err = PutBack(conn, hold_)) {
    return err;
  }
  auto kept = DatabaseExists(conn, kept_);
  if (!kept) return kept.error();
  if (!*kept) return {};
  // The holding database's drop on disk before the statements that would put its tables back.
  if (Error err = Durable(conn)) return err;
  if (!*swapped) {
    // Remade only after PutBack has returned the tables, since a trigger cannot be created without
    // its table.
    if (Error err = MakeKeptDefinitions(conn, kept_, target_)) return err;
    if (Error err = Durable(conn)) return err;
  }
  return Drop(conn, kept_);
}

}  // namespace agent::dbserver::internal
