/*
 * Saves the definitions and event statuses of a database in two tables of another one, and makes
 * the definitions again from there. KeepDefinitions reads both from the live database, then fills
 * the tables in one transaction; DropDefinitions takes the definitions out of a database;
 * MakeKeptDefinitions and KeptEventStatuses read the tables back. Both readers ask KeptTable
 * first, so a table that was never made or is half dropped counts as holding nothing instead of
 * failing the run. The transaction spans several statements, so they must all run on the one
 * connection passed in.
 */
#include "agents/dbserver/internal/kept_definitions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "agents/base/log.h"
#include "agents/base/scope_exit.h"
#include "agents/base/strings.h"
#include "agents/core/db/db.h"
#include "agents/dbserver/internal/definitions.h"
#include "agents/dbserver/internal/statements.h"

namespace agent::dbserver::internal {

using base::Error;
using base::Result;

namespace {

// The server's "doesn't exist in engine" (ER_NO_SUCH_TABLE_IN_ENGINE).
constexpr unsigned int kNotInEngine = 1932;

// Whether `kept` holds `table` whole: a run killed while making it may have left it without, and
// a cut while its database was dropped may have left its definition without its tablespace (its
// content was applied and made durable before the drop began).
Result<bool> KeptTable(core::SqlConn& conn, const std::string& kept, const std::string& table) {
  auto found = Column(conn,
                      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND "
                      "TABLE_NAME=?",
                      {kept, table});
  if (!found) return found.error();
  if (found->empty()) return false;
  // LIMIT 0 fetches no row but makes the server open the table, which shows a missing tablespace
  // that the listing above does not.
  auto read = conn.Query(nullptr, "SELECT 1 FROM " + core::QuoteIdentifier(kept) + "." +
                                      core::QuoteIdentifier(table) + " LIMIT 0");
  if (read) {
    core::CloseRows(**read);
    return true;
  }
  const core::SqlError* sql = base::As<core::SqlError>(read.error());
  // Only this one code means the table is gone. Any other failure, such as a lost connection, is
  // passed on: read as absence, it would make the callers skip what was kept and report success.
  if (sql == nullptr || sql->code != kNotInEngine) return read.error();
  base::LogInfo("{}.{} is half there, on its way out with its database: left out", kept, table);
  return false;
}

}  // namespace

// Stops at the first refusal. The list is read afresh on each call, so calling it again goes on
// with what is left, and IF EXISTS lets pass a definition that went away after it was listed.
Error DropDefinitions(core::SqlConn& conn, const std::string& database) {
  auto definitions = ReadDefinitions(conn, database);
  if (!definitions) return definitions.error();
  for (const Definition& d : *definitions) {
    if (Error err = Exec(conn, "DROP " + d.kind + " IF EXISTS " + core::QuoteIdentifier(database) +
                                   "." + core::QuoteIdentifier(d.name))) {
      return err;
    }
  }
  return {};
}

Result<EventStatuses> ReadEventStatuses(core::SqlConn& conn, const std::string& database) {
  auto rows = conn.Query(
      nullptr, "SELECT EVENT_NAME, STATUS FROM information_schema.EVENTS WHERE EVENT_SCHEMA=?",
      {database});
  if (!rows) return rows.error();
  base::ScopeExit close([&rows] { core::CloseRows(**rows); });
  EventStatuses out;
  std::vector<std::string> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    out[row[0]] = row[1];
  }
  return out;
}

namespace {

// Has to run before the transaction begins: CREATE TABLE commits implicitly, which would split the
// rows inserted around it into separate commits. InnoDB is named because a rollback needs a
// transactional engine.
Error CreateStatusesTable(core::SqlConn& conn, const std::string& kept) {
  return Exec(conn, "CREATE TABLE " + core::QuoteIdentifier(kept) +
                        ".event_statuses (name VARCHAR(64) PRIMARY KEY, status VARCHAR(32) NOT "
                        "NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4");
}

// Leaves the commit to the caller, so the statuses land together with the definitions or not at
// all.
Error InsertStatuses(core::SqlConn& conn, const std::string& kept, const EventStatuses& events) {
  for (const auto& [name, status] : events) {
    if (Error err = Exec(
            conn, "INSERT INTO " + core::QuoteIdentifier(kept) + ".event_statuses VALUES (?, ?)",
            {name, status})) {
      return err;
    }
  }
  return {};
}

}  // namespace

// Returns whether there was anything to keep: one view or one event is enough for true. The
// holding database and its two tables are made in either case, so false means empty tables, not
// missing ones.
Result<bool> KeepDefinitions(core::SqlConn& conn, const std::string& database,
                             const std::string& kept) {
  auto definitions = ReadDefinitions(conn, database);
  if (!definitions) return definitions.error();
  // The events wait aside in the holding database.
  std::erase_if(*definitions, [](const Definition& d) { return d.kind == "EVENT"; });
  // Only name and status are recorded for an event; its definition was taken off the list just
  // above.
  auto events = ReadEventStatuses(conn, database);
  if (!events) return events.error();
  if (Error err = CreateEmpty(conn, kept)) return err;
  const std::string table = core::QuoteIdentifier(kept) + ".definitions";
  if (Error err = Exec(conn, "CREATE TABLE " + table +
                                 " (seq INT PRIMARY KEY, kind VARCHAR(16) NOT NULL, name "
                                 "VARCHAR(64) NOT NULL, sql_mode TEXT NOT NULL, statement "
                                 "LONGBLOB NOT NULL, client_charset VARCHAR(64) NOT NULL, "
                                 "connection_collation VARCHAR(64) NOT NULL, database_collation "
                                 "VARCHAR(64) NOT NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4")) {
    return err;
  }
  if (Error err = CreateStatusesTable(conn, kept)) return err;
  // All or nothing: until it commits, nothing of the database has been changed, and a run killed
  // before then finds nothing to make again.
  if (Error err = Exec(conn, "START TRANSACTION")) return err;
  // Covers each early return below, a failed COMMIT included. Its own result is dropped so that
  // the caller gets the first error.
  base::ScopeExit rollback([&conn] { (void)conn.Exec(nullptr, "ROLLBACK"); });
  // The index becomes `seq`, by which MakeKeptDefinitions sorts, so the definitions come back in
  // the order ReadDefinitions gave them.
  for (std::size_t i = 0; i < definitions->size(); ++i) {
    const Definition& d = (*definitions)[i];
    // The statement's bytes are in its own character set.
    if (Error err = Exec(conn, "INSERT INTO " + table + " VALUES (?, ?, ?, ?, _binary ?, ?, ?, ?)",
                         {static_cast<std::int64_t>(i), d.kind, d.name, d.sql_mode, d.statement,
                          d.client_charset, d.connection_collation, d.database_collation})) {
      return err;
    }
  }
  if (Error err = InsertStatuses(conn, kept, *events)) return err;
  if (Error err = Exec(conn, "COMMIT")) return err;
  rollback.Release();
  // Events were erased from `definitions`, so a database holding nothing but events is seen
  // through `events` alone.
  return !definitions->empty() || !events->empty();
}

// An empty result does not tell a missing or half-dropped table from a database that had no
// events; errors other than those are returned.
Result<EventStatuses> KeptEventStatuses(core::SqlConn& conn, const std::string& kept) {
  auto there = KeptTable(conn, kept, "event_statuses");
  if (!there) return there.error();
  EventStatuses out;
  if (!*there) return out;
  auto rows = conn.Query(
      nullptr, "SELECT name, status FROM " + core::QuoteIdentifier(kept) + ".event_statuses");
  if (!rows) return rows.error();
  base::ScopeExit close([&rows] { core::CloseRows(**rows); });
  std::vector<std::string> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    out[row[0]] = row[1];
  }
  return out;
}

Error MakeKeptDefinitions(core::SqlConn& conn, const std::string& kept,
                          const std::string& database) {
  auto there = DatabaseExists(conn, kept);
  if (!there) return there.error();
  // Without a holding database there is nothing to make, and `database` is not created either.
  // With one that lacks its table, the list stays empty but `database` is still created below.
  if (!*there) return {};
  auto table = KeptTable(conn, kept, "definitions");
  if (!table) return table.error();
  // Gathered in full first: the rows are closed at the end of the block, before the same
  // connection runs the CREATE statements.
  std::vector<Definition> definitions;
  if (*table) {
    // Selects every column rather than naming them, since a table with fewer columns would make a
    // statement that names a missing one fail.
    auto rows = conn.Query(
        nullptr, "SELECT * FROM " + core::QuoteIdentifier(kept) + ".definitions ORDER BY seq");
    if (!rows) return rows.error();
    base::ScopeExit close([&rows] { core::CloseRows(**rows); });
    const std::vector<std::string> columns = (*rows)->Columns();
    std::vector<std::string> row;
    while ((*rows)->Next()) {
      if (Error err = (*rows)->Scan(row)) return err;
      // An earlier version kept the statement as UTF-8 text, and no more than the SQL mode.
      Definition d{"", "", "", "", "utf8mb4", "utf8mb4_general_ci", "", ""};
      // Columns are matched by name, not position. One without a counterpart, such as `seq`, is
      // passed over, and a field whose column is absent keeps the default set above.
      for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
        for (auto [column, field] : {std::pair{"kind", &d.kind},
                                     {"name", &d.name},
                                     {"sql_mode", &d.sql_mode},
                                     {"statement", &d.statement},
                                     {"client_charset", &d.client_charset},
                                     {"connection_collation", &d.connection_collation},
                                     {"database_collation", &d.database_collation}}) {
          if (columns[i] == column) *field = row[i];
        }
      }
      definitions.push_back(std::move(d));
    }
  }
  // The database may be there already or not, so a run repeated after a cut is not refused here.
  if (Error err = Exec(conn, "CREATE DATABASE IF NOT EXISTS " + core::QuoteIdentifier(database))) {
    return err;
  }
  // What the server refuses is named in a warning: the backup's definitions replace them.
  return MakeDefinitions(conn, definitions, database, database, Refusals::kWarn);
}

}  // namespace agent::dbserver::internal
