#pragma once
// The privileges a database user holds on one database of the backup, read from the private
// server's SHOW GRANTS and put in the form Plesk's database-user tool takes ("Select, Insert,
// Lock Tables"). The grant lines are matched with RE2 (linear time, whatever the line holds).

#include <string>
#include <string_view>
#include <vector>

#include "agents/base/result.h"
#include "agents/core/db/sql.h"

namespace agent::plesk {

// "`login`@`host`" with each backtick in them doubled.
std::string GrantAccountName(std::string_view login, std::string_view host);

// The privilege list of the line among `lines` whose ON clause names `database` (exactly, or in
// the form with "_" and "%" escaped); the account's global USAGE line and the lines of other
// databases are passed over. Fails with "no grant on database %q" or "grant line does not match:
// %s".
base::Result<std::string> GrantPrivilegesOn(const std::vector<std::string>& lines,
                                            std::string_view database);

// The user's privileges on `database` of the backup server: its host from mysql.user, then
// SHOW GRANTS for that account.
base::Result<std::string> ReadGrantFromBackup(core::SqlPool& pool, const std::string& login,
                                              const std::string& database);

// Each comma-separated piece trimmed and capitalised, joined with ", ".
std::string CapitalizePrivileges(std::string_view text);
// Each word lower-cased with its first letter upper-cased, joined with single blanks.
std::string CapitalizePhrase(std::string_view text);

}  // namespace agent::plesk
