#pragma once
// A database's routines, views, triggers and events as SHOW CREATE gives them, with what each was
// made under (the client's character set, the connection's collation, the database's collation,
// the SQL mode, an event's time zone), read through one server and made again through another:
// each comes back with its definer, its status and those settings as they were. Statements run on
// the caller's connection, whose session settings are put back afterwards (but its current
// database). Not thread-safe: one connection, one caller.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/core/db/sql.h"

namespace agent::dbserver::internal {

struct Definition {
  std::string kind;       // PROCEDURE, FUNCTION, VIEW, TRIGGER or EVENT
  std::string name;       // as the server names it (UTF-8)
  std::string statement;  // the CREATE statement, in `client_charset`
  std::string sql_mode;
  std::string client_charset;
  std::string connection_collation;
  std::string database_collation;  // "" for a view
  std::string time_zone;           // an event's; "" for the others

  bool operator==(const Definition&) const = default;
};

// Every routine, view (but those of `skip_views`), trigger and event of `database`, in an order
// they can be made in: routines first (a view may call a function), views, triggers in the order
// they fire, events last. A view's statement names the tables of `database` without it (but for a
// view the server cannot open, its definer gone, which names them with it). Events the server
// does not let be listed are left out with a warning.
base::Result<std::vector<Definition>> ReadDefinitions(core::SqlConn& conn,
                                                      const std::string& database,
                                                      const std::set<std::string>& skip_views = {});

// What MakeDefinitions does with what the server still refuses to make: fail naming each, or name
// each in a warning and leave it out.
enum class Refusals { kFail, kWarn };

// Makes each of `definitions`, read from `source`, in `target`, replacing what has its name
// there. Under another name, every name `source` qualifies in a definition's text becomes
// `target` (internal/sql_names.h). A view or trigger that needs one made after it is made again
// once that one is; what the server still refuses goes by `refusals`, and a server gone stops it at
// once. What was made by then stays.
base::Error MakeDefinitions(core::SqlConn& conn, const std::vector<Definition>& definitions,
                            const std::string& source, const std::string& target,
                            Refusals refusals = Refusals::kFail);

// The bytes of `definitions` for a file, and back; bytes not made by EncodeDefinitions fail with
// their offset.
std::string EncodeDefinitions(const std::vector<Definition>& definitions);
base::Result<std::vector<Definition>> DecodeDefinitions(std::string_view bytes);

}  // namespace agent::dbserver::internal
