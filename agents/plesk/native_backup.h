#pragma once
// Plesk objects (customers, subscriptions, sites with their settings) moved with Plesk's own
// tools: the backup tool runs inside the mounted backup (chrooted there) and writes an archive
// into the working area's shared directory, which is bound into the backup at the same path; the
// restore tool then reads that archive on the host. Arguments are separate words, never a shell.
// Processes the backup tool leaves running inside the backup are ended afterwards, sparing the
// private database server. Caller's thread.

#include <sys/types.h>

#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/plesk/metadata.h"

namespace agent::plesk {

// The arguments after "plesk" of each tool run.
std::vector<std::string> BackupCustomerArgs(const Customer& customer, const std::string& archive);
std::vector<std::string> BackupWebspacesArgs(const std::string& archive,
                                             const std::vector<std::string>& names);
std::vector<std::string> BackupDomainsArgs(const std::string& archive, const std::string& webspace);
std::vector<std::string> RestoreCustomerArgs(const Customer& customer, const std::string& archive);
std::vector<std::string> RestoreWebspacesArgs(const std::string& archive);
std::vector<std::string> RestoreDomainArgs(const std::string& archive, const std::string& webspace,
                                           const std::vector<std::string>& sites);
std::vector<std::string> RecalculateStatisticsArgs(const std::vector<std::string>& sites);

// The backup tool inside `mount_point`, writing `archive`; `spared` is the private server.
base::Error BackupCustomer(base::FileSystem& fs, const std::string& mount_point,
                           const Customer& customer, const std::string& archive, pid_t spared);
base::Error BackupWebspaces(base::FileSystem& fs, const std::string& mount_point,
                            const std::string& archive, const std::vector<std::string>& names,
                            pid_t spared);
base::Error BackupDomains(base::FileSystem& fs, const std::string& mount_point,
                          const std::string& archive, const std::string& webspace, pid_t spared);

// The restore tool on the host.
base::Error RestoreCustomer(const Customer& customer, const std::string& archive);
base::Error RestoreWebspaces(const std::string& archive);
// Then the sites' statistics are recalculated.
base::Error RestoreDomain(const std::string& archive, const std::string& webspace,
                          const std::vector<std::string>& sites);

// "plesk sbin statistics --calculate-list --domain-names=a,b"; nothing for no sites.
base::Error RecalculateStatistics(const std::vector<std::string>& sites);

}  // namespace agent::plesk
