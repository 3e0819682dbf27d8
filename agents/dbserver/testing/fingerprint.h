#pragma once
// What a restore must bring back of a database, to compare with the backup's: each object's SHOW
// CREATE with the SQL mode, character set, collation and definer it was made under, the order of
// its triggers, and each table's CHECKSUM TABLE. The database's own name is left out (written
// "`<db>`"), so that one restored under another name compares equal. For integration tests.

#include <string>
#include <vector>

#include "agents/base/result.h"
#include "agents/core/db/sql.h"

namespace agent::dbserver::testing {

// One line an object, "<kind> <name>: <what SHOW CREATE gives, fields joined by '|'>", in kind
// and name order; "checksum <table>: <value>" for each table.
base::Result<std::vector<std::string>> Fingerprint(core::SqlPool& pool,
                                                   const std::string& database);

}  // namespace agent::dbserver::testing
