// The whole-site step of a Plesk restore: Plesk's backup tool inside the mounted backup, its
// restore tool on the host, and the sites' statistics recalculated.

#include "agents/plesk/native_backup.h"
#include "agents/plesk/plesk_restore_steps.h"

namespace agent::plesk {

base::Error PleskRestoreSteps::BackupDomains(const std::string& archive,
                                             const std::string& webspace) {
  return plesk::BackupDomains(fs_, config_.MountPoint, archive, webspace, server_pid_);
}

base::Error PleskRestoreSteps::RestoreDomain(const std::string& archive,
                                             const std::string& webspace,
                                             const std::vector<std::string>& sites) {
  return plesk::RestoreDomain(archive, webspace, sites);
}

base::Error PleskRestoreSteps::RecalculateStatistics(const std::vector<std::string>& sites) {
  return plesk::RecalculateStatistics(sites);
}

}  // namespace agent::plesk
