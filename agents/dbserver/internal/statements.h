#pragma once
// Statements of the host's restore steps, on the caller's connection.

#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/core/db/sql.h"

namespace agent::dbserver::internal {

base::Error Exec(core::SqlConn& conn, const std::string& sql,
                 const std::vector<core::SqlArg>& args = {});

// The first column of every row of `sql`.
base::Result<std::vector<std::string>> Column(core::SqlConn& conn, const std::string& sql,
                                              const std::vector<core::SqlArg>& args);

base::Result<bool> DatabaseExists(core::SqlConn& conn, const std::string& database);

// `database` dropped if there, and made anew.
base::Error CreateEmpty(core::SqlConn& conn, const std::string& database);

}  // namespace agent::dbserver::internal
