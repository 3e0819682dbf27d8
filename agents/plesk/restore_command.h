#pragma once
// The `restore` command of brisk-agent: restores the selection given in --arguments (a JSON
// request, plain or base64) from the backup mounted at --mount-point. It loads the settings,
// decodes the request, reads Plesk's paths, opens the host's and the backup's database handles,
// fills the restore state and runs the walk (restore_operation.h) inside the event
// "restore"/"restore"; then it waits for the run's background tasks, cleans the working area up
// (its archives and dumps included) and closes the host handle, on success and failure alike.
// Main thread.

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
#include "agents/ovra/event_logger.h"
#include "agents/plesk/database_restore.h"
#include "agents/plesk/restore_operation.h"

namespace agent::plesk {

// The restore state with the two handles it points at, which it owns.
struct RestoreState {
  RestoreConfig config;
  std::unique_ptr<core::DbConfig> host_db;
  std::unique_ptr<core::DbConfig> backup_db;
};

// What the command needs from outside; tests replace parts.
struct RestoreDeps {
  core::ServerInfoCallback server_info;
  std::function<base::Error(base::FileSystem& fs, PsaConfig& psa)> read_psa_config;
  std::function<std::unique_ptr<DatabasePanel>()> database_panel;
};
RestoreDeps DefaultRestoreDeps();

// Decodes the request, reads Plesk's paths and opens both handles; fills the restore state.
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

}  // namespace agent::plesk
