#pragma once
// Live InnoDB tables that the host's server refuses to load because its dictionary and the table's
// file disagree: the dictionary names one tablespace, the file in the table's place holds another
// ("Refusing to load ... dictionary contains id=...") or is gone. A power cut that kept a swap in
// InnoDB's dictionary but not its file renames leaves such a table; it cannot be read, nor renamed
// aside (errno 155), so no restore of its database could go on. The restore replaces it with the
// backup's, so it is dropped through the server first.

#include <string>
#include <vector>

#include "agents/base/result.h"
#include "agents/core/db/sql.h"

namespace agent::dbserver::internal {

// Drops each InnoDB table of `database` that the server cannot read and one of whose files in the
// host's data directory `data_dir` (its own, or a partition's) holds another tablespace than the
// dictionary names or is missing, each named in a warning. A table the server reads, or any other
// reason the server may have to refuse a table (a damaged page, a missing key), leaves it. The
// tables dropped; a failure names those dropped before it.
base::Result<std::vector<std::string>> DropTablesWhoseFileDisagrees(core::SqlConn& conn,
                                                                    const std::string& data_dir,
                                                                    const std::string& database);

// What a restore that stops before its swap leaves of `database` once `dropped` are gone (from
// DropTablesWhoseFileDisagrees): "database <name> is as it was", but for those tables, named,
// whose place the backup's copies were to take.
std::string LiveDatabaseBeforeSwap(const std::string& database,
                                   const std::vector<std::string>& dropped);

}  // namespace agent::dbserver::internal
