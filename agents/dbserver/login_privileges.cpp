#include "agents/dbserver/login_privileges.h"

#include <fmt/format.h>

#include <algorithm>

#include "agents/base/scope_exit.h"
#include "agents/base/strings.h"
#include "agents/core/db/db.h"

namespace agent::dbserver {

using base::Error;

// SUPER: the checkpoint asked for (innodb_checkpoint.h) and objects made for other definers;
// PROCESS: the InnoDB log's numbers and the threads of the events' runs; RELOAD: FLUSH TABLES
// around the imports and FLUSH PRIVILEGES after the grant tables; LOCK TABLES: the dumps' loads;
// the others: the databases, tables, views, routines, triggers, events and grant rows it makes,
// moves and drops.
const std::vector<std::string_view> kRestoreLoginPrivileges = {
    "SELECT",         "INSERT",        "DELETE", "CREATE",      "DROP",        "RELOAD",
    "PROCESS",        "ALTER",         "SUPER",  "LOCK TABLES", "CREATE VIEW", "SHOW VIEW",
    "CREATE ROUTINE", "ALTER ROUTINE", "EVENT",  "TRIGGER"};

const Error kLoginLacksPrivileges = base::NewError("the login lacks privileges of a restore");

namespace {

constexpr std::string_view kGrant = "GRANT ";
constexpr std::string_view kOnEverything = " ON *.* TO ";

Error Rows(core::SqlConn& conn, const char* sql, std::vector<std::string>& out) {
  auto rows = conn.Query(nullptr, sql);
  if (!rows) return rows.error();
  base::ScopeExit close([&rows] { core::CloseRows(**rows); });
  std::vector<std::string> row;
  while ((*rows)->Next()) {
    if (Error err = (*rows)->Scan(row)) return err;
    if (!row.empty()) out.push_back(row[0]);
  }
  return {};
}

// "'user'@'host'" of CURRENT_USER()'s "user@host", for the advice only: never run.
std::string Grantee(const std::string& login) {
  const std::size_t at = login.rfind('@');
  if (at == std::string::npos) return login;
  return fmt::format("'{}'@'{}'", login.substr(0, at), login.substr(at + 1));
}

std::string JoinNames(const std::vector<std::string_view>& names, std::string_view last) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? last : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::vector<std::string> GlobalPrivilegesOf(const std::vector<std::string>& grants) {
  std::vector<std::string> out;
  for (const std::string& line : grants) {
    if (!line.starts_with(kGrant)) continue;
    // The list holds no quotes: the first " ON " ends it; a role's grant has none.
    const std::size_t on = line.find(" ON ");
    if (on == std::string::npos || line.compare(on, kOnEverything.size(), kOnEverything) != 0) {
      continue;
    }
    const std::string_view list = std::string_view(line).substr(kGrant.size(), on - kGrant.size());
    for (std::string_view privilege : base::Split(list, ',')) {
      privilege = base::TrimSpace(privilege);
      if (privilege == "ALL PRIVILEGES" || privilege == "ALL") {
        out.insert(out.end(), kRestoreLoginPrivileges.begin(), kRestoreLoginPrivileges.end());
      } else {
        out.emplace_back(privilege);
      }
    }
  }
  return out;
}

Error CheckRestoreLogin(core::SqlConn& conn, const std::string& target) {
  std::vector<std::string> grants;
  if (Error err = Rows(conn, "SHOW GRANTS", grants)) {
    return base::Wrap(err, "reading the grants of the host's database login failed");
  }
  const std::vector<std::string> held = GlobalPrivilegesOf(grants);
  std::vector<std::string_view> missing;
  for (std::string_view privilege : kRestoreLoginPrivileges) {
    if (std::find(held.begin(), held.end(), privilege) == held.end()) missing.push_back(privilege);
  }
  if (missing.empty()) return {};
  std::vector<std::string> user;
  std::string login = "the host's database login";
  if (!Rows(conn, "SELECT CURRENT_USER()", user) && !user.empty()) login = user[0];
  const bool one = missing.size() == 1;
  return base::WrapWithText(
      kLoginLacksPrivileges,
      fmt::format("the host's database login {} lacks the {} {} on *.*, which the restore needs; "
                  "grant {} (GRANT {} ON *.* TO {}) and restore again; database {} is as it was",
                  login, JoinNames(missing, " and "), one ? "privilege" : "privileges",
                  one ? "it" : "them", JoinNames(missing, ", "), Grantee(login), target));
}

}  // namespace agent::dbserver
