#pragma once
// What the host's database login must hold for a database restore, asked before the restore
// changes anything: the global privileges its statements take (it works in databases of its own
// beside the target, in the grant tables, on the server's InnoDB log and threads). A login that
// lacks any is refused with each missing one named and the GRANT that gives them, so a restore
// never stops half-way for want of a privilege. Statements run on the caller's connection.

#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/core/db/sql.h"

namespace agent::dbserver {

// The privileges of a restore's login, as the server spells them, in the order it lists them.
extern const std::vector<std::string_view> kRestoreLoginPrivileges;

// The refusal of a login that lacks some of them.
extern const base::Error kLoginLacksPrivileges;

// The privileges that "GRANT <list> ON *.* TO ..." lines of SHOW GRANTS give (the login's own and
// those of its enabled roles); "ALL PRIVILEGES" gives every one of kRestoreLoginPrivileges.
std::vector<std::string> GlobalPrivilegesOf(const std::vector<std::string>& grants);

// Empty when the login holds every privilege of kRestoreLoginPrivileges on *.*; else
// kLoginLacksPrivileges, naming the login, the missing ones and the grant, and that `target` is as
// it was. Changes nothing.
base::Error CheckRestoreLogin(core::SqlConn& conn, const std::string& target);

}  // namespace agent::dbserver
