#include "agents/dbserver/internal/statements.h"

#include <utility>

#include "agents/base/scope_exit.h"
#include "agents/core/db/db.h"

namespace agent::dbserver::internal {

using base::Error;
using base::Result;

namespace {

constexpr std::size_t kStatementInErrorChars = 120;

std::function<void(const std::string&)>& BeforeStatement() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

Error Failed(const Error& err, const std::string& sql) {
  return base::Wrap(err, sql.size() <= kStatementInErrorChars
                             ? sql
                             : sql.substr(0, kStatementInErrorChars) + "…");
}

}  // namespace

Error Exec(core::SqlConn& conn, const std::string& sql, const std::vector<core::SqlArg>& args) {
  if (BeforeStatement()) BeforeStatement()(sql);
  auto done = conn.Exec(nullptr, sql, args);
  if (done) return {};
  return Failed(done.error(), sql);
}

void TEST_SetBeforeStatement(std::function<void(const std::string& sql)> hook) {
  BeforeStatement() = std::move(hook);
}

Result<std::vector<std::string>> Column(core::SqlConn& conn, const std::string& sql,
                                        const std::vector<core::SqlArg>& args) {
  auto rows = conn.Query(nullptr, sql, args);
  if (!rows) return Failed(rows.error(), sql);
  base::ScopeExit close([&rows] { core::CloseRows(**rows); });
  std::vector<std::string> out;
  std::vector<std::string> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return Failed(err, sql);
    out.push_back(row[0]);
  }
  return out;
}

Result<bool> DatabaseExists(core::SqlConn& conn, const std::string& database) {
  auto found = Column(
      conn, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME=?", {database});
  if (!found) return found.error();
  return !found->empty();
}

Error CreateEmpty(core::SqlConn& conn, const std::string& database) {
  const std::string quoted = core::QuoteIdentifier(database);
  if (Error err = Exec(conn, "DROP DATABASE IF EXISTS " + quoted)) return err;
  return Exec(conn, "CREATE DATABASE " + quoted);
}

}  // namespace agent::dbserver::internal
