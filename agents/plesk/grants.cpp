/*
 * Finds what a user may do on one database of the backup and words it for the panel. The account's
 * host is read from mysql.user, SHOW GRANTS is run for that account, and its lines are searched
 * for the wanted database. The privileges found are then re-cased. Finding no such line is an
 * error, not an empty list.
 */
#include "agents/plesk/grants.h"

#include <re2/re2.h>

#include "agents/base/scope_exit.h"
#include "agents/base/strings.h"
#include "agents/base/text_format.h"
#include "agents/core/db/db.h"

namespace agent::plesk {
namespace {

using base::Error;

// GRANT <privileges> ON <database>.<table> TO ...: the privileges, and the database as written
// (a backtick-quoted name with doubled backticks inside, or "*").
const RE2& GrantLine() {
  static const RE2 kLine(
      R"(^GRANT\s+([A-Z,\s]+?)\s+ON\s+(\*|`(?:[^`]|``)*`)\.(?:\*|`(?:[^`]|``)*`)\s+TO\s)");
  return kLine;
}

// Drops the outer backticks and keeps one of each doubled pair by stepping over its twin:
// `any``user` gives any`user. Text without a leading backtick, such as "*", comes back unchanged.
std::string Unquote(std::string_view quoted) {
  if (quoted.size() < 2 || quoted.front() != '`') return std::string(quoted);
  std::string out;
  for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
    out.push_back(quoted[i]);
    if (quoted[i] == '`') ++i;
  }
  return out;
}

// The name with the pattern characters of a database grant escaped, as the server may show it.
std::string EscapePattern(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '_' || c == '%') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ToUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string GrantAccountName(std::string_view login, std::string_view host) {
  return core::QuoteIdentifier(login) + "@" + core::QuoteIdentifier(host);
}

base::Result<std::string> GrantPrivilegesOn(const std::vector<std::string>& lines,
                                            std::string_view database) {
  const std::string escaped = EscapePattern(database);
  for (const std::string& line : lines) {
    std::string privileges;
    std::string target;
    if (!RE2::PartialMatch(line, GrantLine(), &privileges, &target)) {
      // A line that names a quoted object but does not fit the pattern, such as one with column
      // privileges in parentheses, is refused instead of skipped, so that no privilege is lost
      // silently.
      if (line.starts_with("GRANT ") && line.find(" ON `") != std::string::npos) {
        return base::NewError("grant line does not match: " + line);
      }
      continue;  // roles, proxies and the like grant nothing on a database
    }
    const std::string name = Unquote(target);
    // A global grant (*.*) does not count as one on the database. The first line that fits
    // decides, and later ones are not read.
    if (target == "*" || (name != database && name != escaped)) continue;
    return CapitalizePrivileges(privileges);
  }
  return base::NewError("no grant on database " + base::Quote(database));
}

base::Result<std::string> ReadGrantFromBackup(core::SqlPool& pool, const std::string& login,
                                              const std::string& database) {
  auto hosts = pool.Query(nullptr, "SELECT Host FROM mysql.user WHERE User=?;", {login});
  if (!hosts) return hosts.error();
  std::string host;
  {
    base::ScopeExit close([&] { core::CloseRows(**hosts); });
    // A login without an account on the backup server ends here; with several hosts, the first row
    // returned is used.
    if (!(*hosts)->Next()) return base::NewError("sql: no rows in result set");
    host = (*hosts)->Value(0).value_or("");
  }
  auto grants = pool.Query(nullptr, "SHOW GRANTS FOR " + GrantAccountName(login, host) + ";");
  if (!grants) return grants.error();
  base::ScopeExit close([&] { core::CloseRows(**grants); });
  std::vector<std::string> lines;
  while ((*grants)->Next()) lines.push_back((*grants)->Value(0).value_or(""));
  return GrantPrivilegesOn(lines, database);
}

std::string CapitalizePhrase(std::string_view text) {
  std::string out;
  for (std::string_view word : base::Fields(text)) {
    if (!out.empty()) out.push_back(' ');
    for (std::size_t i = 0; i < word.size(); ++i) {
      out.push_back(i == 0 ? ToUpper(word[i]) : ToLower(word[i]));
    }
  }
  return out;
}

// Splits at commas first, so a privilege of several words stays together: "SELECT, LOCK TABLES"
// becomes "Select, Lock Tables".
std::string CapitalizePrivileges(std::string_view text) {
  std::string out;
  const std::vector<std::string_view> pieces = base::Split(text, ',');
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ", ";
    out += CapitalizePhrase(base::TrimSpace(pieces[i]));
  }
  return out;
}

}  // namespace agent::plesk
