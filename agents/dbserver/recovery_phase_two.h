#pragma once
// Phase two of database recovery, on the host server: relax the session (foreign-key checks,
// SQL mode, InnoDB strictness and default row format), re-create each file-route table (in the
// staging database when phase one made one), discard the InnoDB tablespaces, copy the backup's
// table files into the host's data directory, import the tablespaces, make the server see the
// other engines' new files, wait until the host's InnoDB checkpoint has passed the imports, put the
// staged tables in place of the live ones, load the views and triggers dumps, check the restore
// lock, and put the session back; the run succeeds only once the checkpoint has passed it all.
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

// The file-route tables of one target database, and its name in the backup: a database whose
// tables all took the dump route comes with no tables, only for its views and triggers.
class DatabaseRestoreLock;

struct DatabaseTables {
  std::string Source;
  std::vector<TableData> Tables;
  // Where phase one loaded the dump-route tables and phase two makes the others, to be put in
  // place of the target's when complete (staged_restore.h); "" when they went into the target.
  std::string Staging;
  // Keeps other runs off the target until these tables are in place (staged_restore.h).
  std::shared_ptr<DatabaseRestoreLock> Lock{};
};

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
