#pragma once
// Databases through the dump and client programs: the dump-route tables of a backup database are
// dumped from the private server into the restore's dump directory (gzip, files 0600, never
// written through a link) and loaded into the host server; its routines, views, triggers and
// events are read through the private server into a file of the same directory and made in the
// target once its tables are in place (internal/definitions.h), each with its definer, status,
// character set, collations and SQL mode, in the target whatever database its text names.
// Database names in the dump files' names are always the backup's (source) names, in their
// file-system form (core::TableFileName): a name from the backup never makes a path of its own.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/db/sql.h"
#include "agents/restoreenv/restore_config.h"

namespace agent::dbserver {

// The views of `database` that the server marks invalid.
base::Result<std::set<std::string>> GetBrokenViews(core::SqlPool& pool,
                                                   const std::string& database);

// Whether the server lets its events be listed for `database`; a refusal is logged.
bool CheckCanDumpEvents(const std::string& database, core::SqlPool& pool);

// <database>_definitions: the routines, the views but `broken_views`, the triggers and the events
// (when the server lets them be listed) of `database`, as the private server shows them.
base::Error DumpDefinitions(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                            const std::set<std::string>& broken_views, const std::string& database);

// A new dump file <database><9 digits> with `tables` (all when empty), without their triggers;
// returns its path. `ignore` is left out in the legacy restore.
base::Result<std::string> DumpDatabaseTables(base::FileSystem& fs,
                                             restoreenv::RestoreConfigBase& config,
                                             const std::vector<std::string>& tables,
                                             const std::set<std::string>& ignore,
                                             const std::string& database);

// The file-system form of `name` for the dump directory; fails for a name without one (a letter
// the servers write in two characters, bad UTF-8).
base::Result<std::string> DumpFileName(const std::string& name);

// A new file <prefix><9 digits> in the dump directory (the prefix in its file-system form), 0600,
// never through a link.
struct NewDumpFile {
  std::string path;
  std::unique_ptr<base::File> file;
};
base::Result<NewDumpFile> CreateNewDumpFile(base::FileSystem& fs,
                                            const restoreenv::RestoreConfigBase& config,
                                            const std::string& prefix);

// Dumps `tables` of `source` from the backup and loads them into `target` on the host, without
// their triggers; each dump file is removed afterwards, loaded or not, unless its dump failed.
// Each table has a dump file of its own, and the tables move side by side, as many at once as the
// processors and both servers' free connections allow; a table's client reads the dump's text
// through a pipe as the dump program writes it, while the same text goes compressed into its dump
// file, so a dump that fails may leave its table partly loaded (and fails the move with its own
// error). A large table with a one-column whole-number primary key moves in key ranges, each range
// loaded (in key order) once its dump is whole, while the next are dumped. After a failure no
// further table starts and the first failure in table order is returned; tables loaded by then
// stay loaded (the caller loads into a database of its own). An empty list dumps the whole
// database but its views into one file. A system-versioned table's dump carries its history where
// internal/history_dumps.h says it can; a whole database's dump with history leaves each
// transaction-precise table to a dump of its own.
base::Error DumpDefault(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                        const std::vector<std::string>& tables, const std::set<std::string>& ignore,
                        const std::string& source, const std::string& target);

// How many of `tables` tables DumpDefault moves side by side now, each on a connection of both
// servers: what a comparison with other tools gives them.
std::size_t TablesMovedAtOnce(restoreenv::RestoreConfigBase& config, std::size_t tables);

// Tables from twice `bytes` on move in ranges of their primary key of about `bytes` (tests only;
// 0 restores the default).
void TEST_SetRangeBytes(std::int64_t bytes);

// Makes the definitions DumpDefinitions read of `source` in the host's `target` through `conn`
// (internal/definitions.h: MakeDefinitions); a missing file fails.
base::Error LoadDefinitions(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                            core::SqlConn& conn, const std::string& target,
                            const std::string& source);

}  // namespace agent::dbserver
