#pragma once
// A table a power cut split between two databases of a restore. The server renames a table's
// engine files before its definition file (".frm"), and syncs neither directory: a cut just after
// a RENAME TABLE may keep the engine's side on disk (its log synced it) but not the last table's
// definition, which stays in the database the table left, naming files that are now in the one
// it went to. The server cannot open it there, nor rename it (errno 2 or 155), so no move of it
// goes on. Its definition belongs with its files: moved there, the table is whole again.

#include <string>
#include <vector>

#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/db/sql.h"

namespace agent::dbserver::internal {

// Each table of `from` (in the host's data directory `data_dir`) that the server cannot open,
// that `to` lacks and whose engine files (anything of its file name but its ".frm") lie in `to`'s
// directory and not in `from`'s: its definition file moved into `to`'s directory, both directories
// synced. Each named in a warning; the tables joined. Nothing else is touched.
base::Result<std::vector<std::string>> JoinSplitTables(base::FileSystem& fs,
                                                       const std::string& data_dir,
                                                       core::SqlConn& conn, const std::string& from,
                                                       const std::string& to);

}  // namespace agent::dbserver::internal
