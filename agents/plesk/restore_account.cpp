// The whole-customer step of a Plesk restore: Plesk's backup tool inside the mounted backup, its
// restore tool on the host.

#include "agents/plesk/native_backup.h"
#include "agents/plesk/plesk_restore_steps.h"

namespace agent::plesk {

base::Error PleskRestoreSteps::BackupCustomer(const Customer& customer,
                                              const std::string& archive) {
  return plesk::BackupCustomer(fs_, config_.MountPoint, customer, archive, server_pid_);
}

base::Error PleskRestoreSteps::RestoreCustomer(const Customer& customer,
                                               const std::string& archive) {
  return plesk::RestoreCustomer(customer, archive);
}

}  // namespace agent::plesk
