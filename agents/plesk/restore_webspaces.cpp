// The whole-webspace step of a Plesk restore: Plesk's backup tool inside the mounted backup, its
// restore tool on the host.

#include "agents/plesk/native_backup.h"
#include "agents/plesk/plesk_restore_steps.h"

namespace agent::plesk {

base::Error PleskRestoreSteps::BackupWebspaces(const std::string& archive,
                                               const std::vector<std::string>& names) {
  return plesk::BackupWebspaces(fs_, config_.MountPoint, archive, names, server_pid_);
}

base::Error PleskRestoreSteps::RestoreWebspaces(const std::string& archive) {
  return plesk::RestoreWebspaces(archive);
}

}  // namespace agent::plesk
