/*
 * Builds the concrete Plesk steps and hands them back as the abstract interface, so the caller can
 * run the walk without naming the class.
 */
#include "agents/plesk/plesk_restore_steps.h"

namespace agent::plesk {

std::unique_ptr<RestoreSteps> NewPleskRestoreSteps(base::FileSystem& fs, RestoreConfig& config,
                                                   core::DbConfig* backup,
                                                   ovra::EventLogger& events,
                                                   DatabasePanel& panel) {
  return std::make_unique<PleskRestoreSteps>(fs, config, backup, events, panel);
}

}  // namespace agent::plesk
