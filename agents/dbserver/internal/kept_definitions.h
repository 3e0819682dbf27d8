#pragma once
// A database's views, routines and triggers as the statements that make them again
// (internal/definitions.h): read from the server, kept aside in a database of their own while the
// panel re-creates the database, and made again there, each under what it was made under.
// Statements run on the caller's connection.

#include <map>
#include <string>

#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/core/db/sql.h"

namespace agent::dbserver::internal {

// The views, routines, triggers and events of `database` dropped: what the live database had
// besides its tables gives way to the backup's.
base::Error DropDefinitions(core::SqlConn& conn, const std::string& database);

// The status of each event of a database (ENABLED, DISABLED or SLAVESIDE_DISABLED), by name.
using EventStatuses = std::map<std::string, std::string>;
base::Result<EventStatuses> ReadEventStatuses(core::SqlConn& conn, const std::string& database);

// The views, routines and triggers of `database`, and the status of each of its events, written
// into `kept` (made anew) all at once, where a killed run leaves them for the next: the panel's
// recreate drops them, no RENAME moves them, and the events wait aside disabled. Whether any were
// kept.
base::Result<bool> KeepDefinitions(core::SqlConn& conn, const std::string& database,
                                   const std::string& kept);

// The event statuses KeepDefinitions wrote into `kept`; none when it holds none, or holds them
// only half (a table on its way out with its database, whose statuses were applied before).
base::Result<EventStatuses> KeptEventStatuses(core::SqlConn& conn, const std::string& kept);

// Makes what `kept` holds again in `database`, replacing what is there of those names (nothing of
// a table `kept` holds only half, as KeptEventStatuses). A view on another that comes later is
// made once that one is; what the server refuses to make is named in a warning and left out (the
// backup's replace them), a server gone stops it. `kept` stays, for the caller to drop once this
// is durable.
base::Error MakeKeptDefinitions(core::SqlConn& conn, const std::string& kept,
                                const std::string& database);

}  // namespace agent::dbserver::internal
