#pragma once
// Where one database's restore sets the live database aside, and how each of its steps is made
// durable before the next relies on it.
//
// The live tables and events wait in the holding database, its views, routines and triggers (as
// statements) and its events' statuses in the keeping one, while the panel re-creates the
// database and again across the swap. A power cut keeps of the host's data directory only what
// was synced: the server renames and removes table files and definition files without syncing
// their directories, while InnoDB's redo log, synced at each commit, keeps its own part of the
// same statement. So every step whose result a later step or a later run relies on is followed
// by a sync of the data directory's file system and a checkpoint (Durable), and what a later run
// finds half there (a definition without its tablespace or the reverse) is only ever in these
// databases of our own, on their way out, and goes with them (Drop).
//
// Whether the swap happened is told by a marker table of the keeping database that the swap's
// own RENAME TABLE renames (swap_pending to swap_done), read from InnoDB's dictionary, which a
// cut cannot split from the swap. Statements run on the caller's connection.

#include <string>
#include <utility>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/db/sql.h"

namespace agent::dbserver::internal {

class AsideDatabases {
 public:
  AsideDatabases(base::FileSystem& fs, std::string data_dir, std::string target, std::string hold,
                 std::string kept)
      : fs_(fs),
        data_dir_(std::move(data_dir)),
        target_(std::move(target)),
        hold_(std::move(hold)),
        kept_(std::move(kept)) {}

  const std::string& target() const { return target_; }
  const std::string& hold() const { return hold_; }
  const std::string& kept() const { return kept_; }
  // Where the live database waits while aside, for an error: "waits in <hold> (its tables and
  // events) and <kept> (its views, routines and triggers)".
  std::string Where() const;

  // The data directory's file system synced, then the host's checkpoint waited for.
  base::Error Durable(core::SqlConn& conn) const;
  // `database` (one of our own) dropped through the server; files it does not know there go
  // (internal/drop_through_server.h).
  base::Error Drop(core::SqlConn& conn, const std::string& database) const;

  // The live database's views, routines, triggers and events' statuses in the keeping database
  // (made anew, with the swap's marker when `for_swap`), the holding database made anew, both
  // durable. Changes nothing of the live database. Whether it had any definitions.
  base::Result<bool> Keep(core::SqlConn& conn, bool for_swap) const;
  // The live database's triggers dropped (kept by Keep), its tables (when `tables`) and events
  // (disabled) in the holding database, durable.
  base::Error MoveAside(core::SqlConn& conn, bool tables) const;
  // The swap's RENAME TABLE clause of the marker.
  std::string MarkSwapped() const;

  // What an earlier run, or this one, left aside, finished: after a swap (its marker says so) the
  // holding and keeping databases dropped; else the tables and events back in the target (made
  // if it is gone), each event with its status, its definitions made again, and then both
  // dropped, each step durable before the next. Nothing to do when neither is there.
  base::Error Finish(core::SqlConn& conn) const;
  // Whether anything waits aside.
  base::Result<bool> AnyAside(core::SqlConn& conn) const;
  // The tables and events of `hold` (this run's, or an earlier version's) back in the target,
  // durable, then `hold` dropped.
  base::Error PutBack(core::SqlConn& conn, const std::string& hold) const;

 private:
  base::Result<bool> Swapped(core::SqlConn& conn) const;

  base::FileSystem& fs_;
  const std::string data_dir_;
  const std::string target_;
  const std::string hold_;
  const std::string kept_;
};

// The triggers of `database` dropped.
base::Error DropTriggers(core::SqlConn& conn, const std::string& database);

// Every table and sequence of `from` into `to`, in one statement: all move or none does.
base::Error MoveTables(core::SqlConn& conn, const std::string& from, const std::string& to);

}  // namespace agent::dbserver::internal
