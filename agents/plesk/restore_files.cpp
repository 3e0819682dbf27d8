// The file step of a Plesk restore: one file-tree copy out of the mounted backup.

#include "agents/plesk/plesk_restore_steps.h"
#include "agents/restoreenv/file_recovery.h"

namespace agent::plesk {

base::Error PleskRestoreSteps::CopyFiles(const base::ContextPtr& ctx,
                                         const fscopy::Parameters& params) {
  return restoreenv::RecoverFiles(ctx, fs_, config_, params);
}

}  // namespace agent::plesk
