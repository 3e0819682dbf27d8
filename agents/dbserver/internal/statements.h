#pragma once
// Statements of the host's restore steps, on the caller's connection. A failed statement's error
// starts with the statement (its first characters), so that a run's last line says where it
// stopped; one still running after 30 s is logged every 30 s, with what it waits for when known.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/core/db/sql.h"

namespace agent::dbserver::internal {

// The tables of information_schema.TABLES that hold rows (all but the views): base tables,
// system-versioned ones and sequences, each its own TABLE_TYPE.
inline constexpr char kRowTables[] = "TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED', 'SEQUENCE')";

base::Error Exec(core::SqlConn& conn, const std::string& sql,
                 const std::vector<core::SqlArg>& args = {});

// Runs `hook` with each statement before Exec runs it, on the thread that runs it (tests only: the
// host's server killed at each step; an empty one removes it).
void TEST_SetBeforeStatement(std::function<void(const std::string& sql)> hook);

// How long a statement runs before it is logged (tests only).
void TEST_SetSlowStatementAfter(std::chrono::milliseconds after);

// The first column of every row of `sql`.
base::Result<std::vector<std::string>> Column(core::SqlConn& conn, const std::string& sql,
                                              const std::vector<core::SqlArg>& args);

base::Result<bool> DatabaseExists(core::SqlConn& conn, const std::string& database);

// `database` dropped if there, and made anew.
base::Error CreateEmpty(core::SqlConn& conn, const std::string& database);

}  // namespace agent::dbserver::internal
