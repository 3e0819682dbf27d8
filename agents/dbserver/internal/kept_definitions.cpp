#include "agents/dbserver/internal/kept_definitions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "agents/base/log.h"
#include "agents/base/scope_exit.h"
#include "agents/base/strings.h"
#include "agents/core/db/db.h"
#include "agents/dbserver/internal/statements.h"

namespace agent::dbserver::internal {

using base::Error;
using base::Result;

namespace {

// The first client error number (CR_*): from here on a statement failed for want of the server,
// not because the server refused it.
constexpr unsigned int kFirstClientError = 2000;
constexpr unsigned int kLastClientError = 2999;

bool ServerGone(const Error& err) {
  const core::SqlError* sql = base::As<core::SqlError>(err);
  return sql == nullptr || (sql->code >= kFirstClientError && sql->code <= kLastClientError);
}

bool PlainSqlMode(const std::string& mode) {
  return std::all_of(mode.begin(), mode.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || c == '_' || c == ','; });
}

// Whether `kept` holds `table`: a run killed while making it may have left it without.
Result<bool> KeptTable(core::SqlConn& conn, const std::string& kept, const std::string& table) {
  auto found = Column(conn,
                      "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND "
                      "TABLE_NAME=?",
                      {kept, table});
  if (!found) return found.error();
  return !found->empty();
}

}  // namespace

Result<Definition> ShowCreate(core::SqlConn& conn, const std::string& kind,
                              const std::string& database, const std::string& name,
                              std::optional<std::size_t> mode_column,
                              std::size_t statement_column) {
  auto shown = conn.Query(nullptr, "SHOW CREATE " + kind + " " + core::QuoteIdentifier(database) +
                                       "." + core::QuoteIdentifier(name));
  if (!shown) return shown.error();
  base::ScopeExit close([&shown] { core::CloseRows(**shown); });
  std::vector<std::optional<std::string>> row;
  if (!(*shown)->Next()) return base::NewError("no definition of " + kind + " " + name);
  if (Error err = (*shown)->Scan(row)) return err;
  // NULL without the rights to see it.
  if (row.size() <= statement_column || !row[statement_column] ||
      (mode_column && (row.size() <= *mode_column || !row[*mode_column]))) {
    return base::NewError("unreadable definition of " + kind + " " + name);
  }
  return Definition{kind, name, mode_column ? *row[*mode_column] : "", *row[statement_column]};
}

Result<std::vector<Definition>> ReadDefinitions(core::SqlConn& conn, const std::string& database) {
  std::vector<Definition> out;
  for (const char* kind : {"PROCEDURE", "FUNCTION"}) {
    auto names = Column(conn,
                        "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE "
                        "ROUTINE_SCHEMA=? AND ROUTINE_TYPE=? ORDER BY ROUTINE_NAME",
                        {database, std::string(kind)});
    if (!names) return names.error();
    for (const std::string& n : *names) {
      auto d = ShowCreate(conn, kind, database, n, 1, 2);
      if (!d) return d.error();
      out.push_back(std::move(*d));
    }
  }
  auto views = Column(
      conn, "SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA=? ORDER BY 1",
      {database});
  if (!views) return views.error();
  for (const std::string& v : *views) {
    auto d = ShowCreate(conn, "VIEW", database, v, std::nullopt, 1);
    if (!d) return d.error();
    out.push_back(std::move(*d));
  }
  auto triggers = Column(conn,
                         "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE "
                         "TRIGGER_SCHEMA=? ORDER BY EVENT_OBJECT_TABLE, ACTION_TIMING, "
                         "EVENT_MANIPULATION, ACTION_ORDER",
                         {database});
  if (!triggers) return triggers.error();
  for (const std::string& t : *triggers) {
    auto d = ShowCreate(conn, "TRIGGER", database, t, 1, 2);
    if (!d) return d.error();
    out.push_back(std::move(*d));
  }
  return out;
}

Error DropDefinitions(core::SqlConn& conn, const std::string& database) {
  const std::string in = core::QuoteIdentifier(database) + ".";
  auto definitions = ReadDefinitions(conn, database);
  if (!definitions) return definitions.error();
  for (const Definition& d : *definitions) {
    if (Error err =
            Exec(conn, "DROP " + d.kind + " IF EXISTS " + in + core::QuoteIdentifier(d.name))) {
      return err;
    }
  }
  auto events = Column(
      conn, "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA=?", {database});
  if (!events) return events.error();
  for (const std::string& e : *events) {
    if (Error err = Exec(conn, "DROP EVENT IF EXISTS " + in + core::QuoteIdentifier(e))) {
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

Result<bool> KeepDefinitions(core::SqlConn& conn, const std::string& database,
                             const std::string& kept) {
  auto definitions = ReadDefinitions(conn, database);
  if (!definitions) return definitions.error();
  auto events = ReadEventStatuses(conn, database);
  if (!events) return events.error();
  if (definitions->empty() && events->empty()) return false;
  if (Error err = CreateEmpty(conn, kept)) return err;
  const std::string table = core::QuoteIdentifier(kept) + ".definitions";
  const std::string statuses = core::QuoteIdentifier(kept) + ".event_statuses";
  if (Error err = Exec(conn, "CREATE TABLE " + table +
                                 " (seq INT PRIMARY KEY, kind VARCHAR(16) NOT NULL, name "
                                 "VARCHAR(64) NOT NULL, sql_mode TEXT NOT NULL, statement "
                                 "LONGTEXT NOT NULL) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4")) {
    return err;
  }
  if (Error err = Exec(conn, "CREATE TABLE " + statuses +
                                 " (name VARCHAR(64) PRIMARY KEY, status VARCHAR(32) NOT NULL) "
                                 "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4")) {
    return err;
  }
  // All or nothing: until it commits, nothing of the database has been changed, and a run killed
  // before then finds nothing to make again.
  if (Error err = Exec(conn, "START TRANSACTION")) return err;
  base::ScopeExit rollback([&conn] { (void)conn.Exec(nullptr, "ROLLBACK"); });
  for (std::size_t i = 0; i < definitions->size(); ++i) {
    const Definition& d = (*definitions)[i];
    if (Error err = Exec(conn, "INSERT INTO " + table + " VALUES (?, ?, ?, ?, ?)",
                         {static_cast<std::int64_t>(i), d.kind, d.name, d.sql_mode, d.statement})) {
      return err;
    }
  }
  for (const auto& [name, status] : *events) {
    if (Error err = Exec(conn, "INSERT INTO " + statuses + " VALUES (?, ?)", {name, status})) {
      return err;
    }
  }
  if (Error err = Exec(conn, "COMMIT")) return err;
  rollback.Release();
  return true;
}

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
  if (!*there) return {};
  auto table = KeptTable(conn, kept, "definitions");
  if (!table) return table.error();
  std::vector<Definition> pending;
  if (*table) {
    auto rows = conn.Query(nullptr, "SELECT kind, name, sql_mode, statement FROM " +
                                        core::QuoteIdentifier(kept) + ".definitions ORDER BY seq");
    if (!rows) return rows.error();
    base::ScopeExit close([&rows] { core::CloseRows(**rows); });
    std::vector<std::string> row;
    while ((*rows)->Next()) {
      if (Error err = (*rows)->Scan(row)) return err;
      pending.push_back({row[0], row[1], row[2], row[3]});
    }
  }
  auto mode = Column(conn, "SELECT @@SESSION.sql_mode", {});
  if (!mode) return mode.error();
  if (mode->size() != 1) return base::NewError("no SQL mode");
  // The statements name what they make without its database.
  if (Error err = Exec(conn, "CREATE DATABASE IF NOT EXISTS " + core::QuoteIdentifier(database))) {
    return err;
  }
  if (Error err = Exec(conn, "USE " + core::QuoteIdentifier(database))) return err;
  std::vector<std::pair<Definition, Error>> refused;
  for (std::size_t made = 1; !pending.empty() && made > 0;) {
    made = 0;
    refused.clear();
    for (Definition& d : pending) {
      Error err =
          Exec(conn, "SET SESSION sql_mode=?", {d.sql_mode.empty() ? (*mode)[0] : d.sql_mode});
      if (!err) {
        err = Exec(conn, "DROP " + d.kind + " IF EXISTS " + core::QuoteIdentifier(database) + "." +
                             core::QuoteIdentifier(d.name));
      }
      if (!err) err = Exec(conn, d.statement);
      if (err && ServerGone(err)) return err;
      if (err) {
        refused.emplace_back(std::move(d), err);
      } else {
        ++made;
      }
    }
    pending.clear();
    for (auto& [d, err] : refused) pending.push_back(d);
  }
  for (const auto& [d, err] : refused) {
    base::LogWarn("the {} {} of {} was not made again: {}", base::ToLower(d.kind), d.name, database,
                  err.Message());
  }
  if (Error err = Exec(conn, "SET SESSION sql_mode=?", {(*mode)[0]})) return err;
  return Exec(conn, "DROP DATABASE " + core::QuoteIdentifier(kept));
}

Result<std::string> RoutinesScript(core::SqlConn& conn, const std::string& staging) {
  auto rows = conn.Query(
      nullptr,
      "SELECT ROUTINE_TYPE, ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA=?",
      {staging});
  if (!rows) return rows.error();
  std::vector<std::pair<std::string, std::string>> routines;
  {
    base::ScopeExit close([&rows] { core::CloseRows(**rows); });
    std::vector<std::string> row;
    while ((*rows)->Next()) {
      if (Error err = (*rows)->Scan(row)) return err;
      routines.emplace_back(row[0], row[1]);
    }
  }
  std::string script;
  for (const auto& [type, name] : routines) {
    if (type != "PROCEDURE" && type != "FUNCTION") continue;
    // Name, sql_mode, definition.
    auto shown = ShowCreate(conn, type, staging, name, 1, 2);
    if (!shown) return shown.error();
    if (!PlainSqlMode(shown->sql_mode)) {
      return base::NewError("unreadable definition of " + type + " " + name);
    }
    script += fmt::format(
        "SET SESSION sql_mode='{}';\nDROP {} IF EXISTS {};\nDELIMITER ;;\n{};;\nDELIMITER ;\n",
        shown->sql_mode, type, core::QuoteIdentifier(name), shown->statement);
  }
  return script;
}

}  // namespace agent::dbserver::internal
