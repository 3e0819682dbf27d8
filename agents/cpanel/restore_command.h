#pragma once
// The `restore` command of quill-agent: restores the selection given in --arguments (a JSON
// request, plain or base64) from the backup mounted at --mount-point. It loads the settings,
// decodes the request, opens the handles of the backup's and the host's database servers, fills
// the restore state and runs the driver (restore_operation.h) inside the event
// "restore"/"restore"; then it waits for the run's background tasks, cleans the work area up and
// closes the host handle, on success and failure alike. Main thread.

#include <functional>
#include <memory>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/base/wait_group.h"
#include "agents/core/command.h"
#include "agents/core/config_records.h"
#include "agents/core/db.h"
#include "agents/cpanel/restore_operation.h"
#include "agents/ovra/event_logger.h"

namespace agent::cpanel {

// The restore state with the two handles it points at, which it owns.
struct RestoreState {
  RestoreConfig config;
  std::unique_ptr<core::DbConfig> backup_db;
  std::unique_ptr<core::DbConfig> host_db;
};

// What the command needs from outside; tests replace parts.
struct RestoreDeps {
  core::ServerInfoCallback backup_server_info;
  core::ServerInfoCallback host_server_info;
  // The database phases of one run.
  std::function<std::unique_ptr<DatabaseRecovery>(
      base::FileSystem& fs, const core::RecoveryArgs& args, ovra::EventLogger& events)>
      databases;
};
RestoreDeps DefaultRestoreDeps();

// Decodes the request and opens both handles; fills the restore state.
base::Result<std::unique_ptr<RestoreState>> NewRestoreConfig(base::FileSystem& fs,
                                                             const core::RecoveryArgs& args,
                                                             base::WaitGroup& wg,
                                                             const RestoreDeps& deps);

// The command's run once its settings are loaded.
base::Error RunRestore(const base::ContextPtr& ctx, base::FileSystem& fs,
                       const ovra::LoggerCbk& logger_factory, const core::RecoveryArgs& args,
                       const RestoreDeps& deps);

// Registers "restore" on `root`; `fs` must outlive it.
core::Command& NewRestoreCommand(core::AgentCommand& root, base::FileSystem& fs,
                                 ovra::LoggerCbk logger_factory,
                                 RestoreDeps deps = DefaultRestoreDeps());

}  // namespace agent::cpanel
