#pragma once
// The real operations of a Plesk restore walk (restore_steps.h) over one run's state: Plesk's
// tools, the private database server and phase one and two, the mailbox import and the file copy.

#include <memory>

#include "agents/base/file_system.h"
#include "agents/core/db/db.h"
#include "agents/ovra/event_logger.h"
#include "agents/plesk/database_restore.h"
#include "agents/plesk/restore_operation.h"
#include "agents/plesk/restore_steps.h"

namespace agent::plesk {

// `fs`, `config`, `backup`, `events` and `panel` must outlive the result.
std::unique_ptr<RestoreSteps> NewPleskRestoreSteps(base::FileSystem& fs, RestoreConfig& config,
                                                   core::DbConfig& backup,
                                                   ovra::EventLogger& events, DatabasePanel& panel);

}  // namespace agent::plesk
