#pragma once
// How the dump route moves many tables, or one large one, at once: how many move side by side,
// the key ranges a large table is cut into, and a small pool that runs the moves. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/core/db/sql.h"
#include "agents/restoreenv/restore_config.h"

namespace agent::dbserver::internal {

// How many table moves run at once: no more than `moves` and the processors, and, as each holds
// a connection on both servers while it runs, no more than half of what either server has free
// (the host's sites keep the rest). 1 when a server's count can't be read.
std::size_t ParallelMoves(restoreenv::RestoreConfigBase& config, std::size_t moves);

// The "--where" conditions that cut `table` of `database` into ranges of its primary key of
// about `range_bytes` each; none for a table under twice that size or without a one-column
// whole-number key. The first and last ranges are open, so every row falls in exactly one
// whatever the key values.
base::Result<std::vector<std::string>> KeyRanges(core::SqlPool& pool, const std::string& database,
                                                 const std::string& table,
                                                 std::int64_t range_bytes);

// The data size of each table and sequence of `database`, by name.
base::Result<std::map<std::string, std::int64_t>> TableSizes(core::SqlPool& pool,
                                                             const std::string& database);

// Runs job(0) ... job(count - 1) on `workers` threads (the caller's among them). Once a job
// fails no further one starts; the error of the first failed job in job order is returned.
base::Error RunJobs(std::size_t workers, std::size_t count,
                    const std::function<base::Error(std::size_t)>& job);

}  // namespace agent::dbserver::internal
