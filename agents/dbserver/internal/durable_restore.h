#pragma once
// What a restore changed in the host's data directory made safe from a power cut and from a crash
// of the host's server, before the restore goes on or reports it done.
//
// The server renames, creates and removes table files and database directories without syncing
// the directories that hold them, and its redo log does not replay what lies behind its
// checkpoint: a checkpoint that passes a RENAME TABLE whose file renames are still in the page
// cache leaves, after a power cut, a dictionary naming files that are elsewhere. So the file
// systems go to disk first, then the checkpoint is waited for. A whole file system is synced
// (syncfs) rather than each directory the server touched: those are the server's business (the
// database directories of both sides of a swap, the ones it removed, the data directory, its DDL
// log and definition files), and one call covers them all.

#include <chrono>
#include <functional>
#include <string>

#include "agents/base/error.h"
#include "agents/core/db/sql.h"

namespace agent::dbserver::internal {

// How long a server without a checkpoint switch is given to checkpoint on its own.
inline constexpr std::chrono::minutes kCheckpointLimit{10};

// Syncs the file system of the host's data directory `data_dir`, then waits for the host's InnoDB
// checkpoint on `conn` (innodb_checkpoint.h) for up to `limit`.
base::Error MakeDurable(core::SqlConn& conn, const std::string& data_dir,
                        std::chrono::milliseconds limit);

// Runs `hook` with the directory whose file system MakeDurable syncs, right after the sync (tests
// only; an empty one removes it).
void TEST_SetAfterSync(std::function<void(const std::string&)> hook);

}  // namespace agent::dbserver::internal
