#pragma once
// A database's events as the restore moves them aside and back. An ALTER EVENT keeps each
// event's definer, character set and collation (the server would give it the session's).
// Statements run on the caller's connection.

#include <chrono>
#include <string>

#include "agents/base/error.h"
#include "agents/core/db/sql.h"
#include "agents/dbserver/internal/kept_definitions.h"

namespace agent::dbserver::internal {

// Each event of `from` into `to`, replacing the one of that name there, with the status
// `statuses` gives it, else `otherwise` ("" for its own).
base::Error MoveEvents(core::SqlConn& conn, const std::string& from, const std::string& to,
                       const EventStatuses& statuses, const std::string& otherwise);

// Once the events of `database` are moved aside (MoveEvents, disabled), the runs of them already
// under way waited for, for up to 2 minutes (TEST_SetEventRunsLimit's in tests). The server's
// scheduler hands each run to a thread of its own that loads the event by its name, then runs it
// whatever its status by then: a run handed out but not yet loaded finds it gone, one loaded is
// waited for, so that none runs once this returns. An error names the runs still under way.
base::Error WaitForEventRuns(core::SqlConn& conn, const std::string& database);

// How long WaitForEventRuns waits for the runs under way (tests only).
void TEST_SetEventRunsLimit(std::chrono::milliseconds limit);

}  // namespace agent::dbserver::internal
