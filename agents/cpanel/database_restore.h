#pragma once
// The database phases of a cPanel restore over one run's restore state: phase one per entry
// (the account's selected databases, each rebuilt on the host from the private server on the
// backup) and phase two on the host. Host database names: the backup's name with the request's
// suffix, the old account prefix swapped for the new one, at most 64 characters.

#include <memory>
#include <string>

#include "agents/base/context.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/db.h"
#include "agents/cpanel/restore_operation.h"
#include "agents/ovra/event_logger.h"

namespace agent::cpanel {

inline constexpr std::int64_t kStopDatabaseServerCode = 5001000001;
// The longest database name the server takes.
inline constexpr std::size_t kMaxDatabaseNameBytes = 64;

// `name` + `suffix`, with the first occurrence of `old_account` replaced by `new_account`.
// Fails with "host database name %q is longer than 64 characters".
base::Result<std::string> HostDatabaseName(const std::string& name, const std::string& suffix,
                                           const std::string& old_account,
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

// The phases over `config`, whose handles and settings must outlive the result.
std::unique_ptr<DatabaseRecovery> NewAccountDatabaseRestore(RestoreConfig& config,
                                                            ovra::EventLogger& events);

}  // namespace agent::cpanel
