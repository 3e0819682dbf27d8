#pragma once
// Which users hold which privileges on one database, read from a server's "mysql.db" grant
// table: one comma-separated list per user, in the fixed order the panel's privilege call takes
// ("SELECT,INSERT,...,SHOW VIEW,CREATE VIEW"). The host's grants are read before a database is
// replaced, the backup's from the private server; one user (the account itself) is left out.

#include <map>
#include <string>

#include "agents/base/result.h"
#include "agents/core/db/sql.h"
#include "agents/restoreenv/restore_config.h"

namespace agent::dbserver {

using Privileges = std::map<std::string, std::string>;

// Grants on `database` (matched exactly against the Db column) of every user but `excluded`;
// a user whose row grants nothing maps to "". Errors: "privilege query (host) failed: ..." or
// the row-scan error.
base::Result<Privileges> ReadPrivileges(core::SqlPool& pool, const std::string& database,
                                        const std::string& excluded);

// ReadPrivileges through HostDb ("hostDbHandler failed: ...").
base::Result<Privileges> ReadHostPrivileges(restoreenv::RestoreConfigBase& config,
                                            const std::string& excluded,
                                            const std::string& database);

// ReadPrivileges through BackupDb ("backupDbHandler failed: ...").
base::Result<Privileges> ReadBackupPrivileges(restoreenv::RestoreConfigBase& config,
                                              const std::string& excluded,
                                              const std::string& database);

}  // namespace agent::dbserver
