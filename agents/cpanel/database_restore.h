#pragma once
// The database passes of a cPanel restore over one run's restore state: a first pass per entry
// (the account's selected databases, each rebuilt on the host from the private server on the
// backup, beside the live one: dbserver/staged_restore.h) and phase two on the host, which puts
// the backup's tables in place. Host database names: the backup's name with the request's
// suffix, the old account prefix swapped for the new one, at most 64 characters.

#include <memory>
#include <string>

#include "agents/base/context.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/db/db.h"
#include "agents/cpanel/restore_steps.h"
#include "agents/dbserver/privileges.h"
#include "agents/ovra/event_logger.h"

namespace agent::cpanel {

// The longest database name the server takes.
inline constexpr std::size_t kMaxDatabaseNameBytes = 64;

// `name` + `suffix`, with the first occurrence of `old_account` replaced by `new_account`.
// Fails with "host database name %q is longer than 64 characters".
base::Result<std::string> HostDatabaseName(const std::string& name, const std::string& suffix,
                                           const std::string& old_account,
                                           const std::string& new_account);

// A backup database user's name on the host: the first `old_account` + "_" in it becomes
// `new_account` + "_". Its grants, its recreation and its stored password all go to this name.
std::string HostDatabaseUser(const std::string& user, const std::string& old_account,
                             const std::string& new_account);

// Every "_" written "\_", the form grants are read and users matched in.
std::string EscapeDatabaseName(const std::string& name);

// Drops `database` on the host (through the panel; when the panel cannot, through SQL, and as
// a last resort by removing its directory, the encoded name directly below the data directory)
// and creates it anew through the panel for `account` ("" for no account).
base::Error DeleteAndCreateDatabase(base::FileSystem& fs, core::DB& host_db,
                                    const std::string& database, const std::string& account);

// Refreshes the panel's database index once the private server runs.
base::Error DbIndex(const base::ContextPtr& ctx);

// The database's old grants off the host users of `host`, then the backup's grants on
// `database` for the backup's users, their names moved from `old_name` to `new_name`'s prefix.
base::Error UpdateUserPrivileges(const dbserver::Privileges& host,
                                 const dbserver::Privileges& backup, const std::string& old_name,
                                 const std::string& new_name, const std::string& database);
base::Error RevokeUserPrivileges(const dbserver::Privileges& privileges, const std::string& account,
                                 const std::string& database);
base::Error SetUserPrivileges(const dbserver::Privileges& privileges, const std::string& old_name,
                              const std::string& new_name, const std::string& database);

// The passes of one run: each selected database rebuilt on the host from the private server on
// the backup (its users and grants too when asked), phase two over what the first pass kept.
// `placeholder` is the password a recreated database user has until its stored one is loaded from
// the backup; "" gives each user a random one. It never reaches a log. `fs` and `events` must
// outlive it.
std::unique_ptr<DatabaseRecovery> NewAccountDatabaseRestore(base::FileSystem& fs,
                                                            ovra::EventLogger& events,
                                                            const std::string& placeholder);

}  // namespace agent::cpanel
