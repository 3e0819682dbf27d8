#pragma once
// A database of the restore's own dropped through the host's server, whatever a power cut or a
// kill left of it. Statements run on the caller's connection.

#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/db/sql.h"

namespace agent::dbserver::internal {

// Drops `database` through the server of `data_dir`. A table half there (its definition without
// its tablespace, which the server reports as not in its engine) is dropped by itself first, and
// RemoveDefinitionLeftovers' files go.
// Files the server does not know there (the files of a table whose import failed, a definition
// file a cut left) keep its directory: in a database of the restore's own ("_tarvo_…") they are
// removed once the server has dropped everything it knew in it, and the DROP runs again; in any
// other they stay, and the error names them. Any other failure (the server gone above all)
// removes nothing, names the database and leaves it for the next run.
base::Error DropThroughServer(base::FileSystem& fs, const std::string& data_dir,
                              core::SqlConn& conn, const std::string& database);

// Removes from the directory of `database` what the server leaves of a definition it was writing
// or replacing when a power cut or a kill came ("<name>.frm~", "<name>.TRG-" and the like, which
// it writes beside a view's or a trigger's definition and renames into place or removes once its
// statement is done), which no statement reads and which keeps its DROP DATABASE from removing
// the directory; `without_tables` (the database holds no table any more): its trigger files
// (".TRG", ".TRN") too, which no table is left to own. Nothing else is touched. The names removed.
base::Result<std::vector<std::string>> RemoveDefinitionLeftovers(base::FileSystem& fs,
                                                                 const std::string& data_dir,
                                                                 const std::string& database,
                                                                 bool without_tables);

}  // namespace agent::dbserver::internal
