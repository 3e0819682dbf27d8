#pragma once
// Phase two of database recovery, on the host server: relax the session (foreign-key checks,
// SQL mode, InnoDB strictness and default row format), re-create each file-route table (in the
// staging database when phase one made one), discard the InnoDB tablespaces, copy the backup's
// table files into the host's data directory, import the tablespaces, make the server see the
// other engines' new files, wait until the host's InnoDB checkpoint has passed the imports, have
// the staged database put its tables in place of the live ones (its definitions made, the
// host durable, its lock checked: StagedDatabase::PutInPlace), and put the session back; the run
// succeeds only once the checkpoint has passed it all.
// The session-bound statements all run on one pinned connection of the host's pool.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/core/db/sql.h"
#include "agents/dbserver/recovery_phase_one.h"
#include "agents/restoreenv/restore_config.h"

namespace agent::dbserver {

class StagedDatabase;  // staged_restore.h

// The file-route tables of one target database, and its name in the backup: a database whose
// tables all took the dump route comes with no tables, only for its routines, views, triggers and
// events.
struct DatabaseTables {
  std::string Source;
  std::vector<TableData> Tables;
  // The restore of the target beside the live database, whose staging database phase two makes
  // the tables in and which puts them in place (staged_restore.h); none when they go into the
  // target itself.
  std::shared_ptr<StagedDatabase> Staged{};
};

// What phase two needs of a database `staged` by phase one, the restore handed over with it.
DatabaseTables ForPhaseTwo(std::unique_ptr<StagedDatabase> staged);

// Request entry (opaque: an account or a webspace id) -> target database -> its tables.
using TablesToCopy = std::map<std::string, std::map<std::string, DatabaseTables>>;

// Session changes to undo, run last first; failures are only logged.
struct Reverts {
  std::vector<std::function<void()>> list;
  void Apply();
};

// Each appends what it changed to `reverts`.
base::Error DisableForeignKeyChecks(core::SqlConn& conn, Reverts& reverts);
base::Error SetSQLMode(core::SqlConn& conn, Reverts& reverts);
base::Error RelaxInnodbRowFormat(core::SqlConn& conn, Reverts& reverts);
base::Error PrepareHostForPhaseTwo(core::SqlConn& conn, Reverts& reverts);

// Drops and re-creates `table` in `target` from its ShowCreate.
base::Error DropAndCreateTable(const std::string& target, core::SqlConn& conn,
                               const TableData& table);

// Restores every target database of `tables` into the host; the host is not touched when no
// entry holds a target database.
base::Error RecoverDatabasePhaseTwo(const base::ContextPtr& ctx, base::FileSystem& fs,
                                    restoreenv::RestoreConfigBase& config,
                                    const TablesToCopy& tables);

}  // namespace agent::dbserver
