#pragma once
// The `restore` command of quill-agent (restoreenv/restore_command.h): the request is a
// RestoreRequest, the backup's server credentials come from its stored MySQL profiles, and the
// driver (restore_operation.h) runs the walk. Each set-up failure is wrapped with the step that
// failed. Main thread.

#include <functional>
#include <memory>

#include "agents/base/file_system.h"
#include "agents/core/config/command.h"
#include "agents/core/config/config_records.h"
#include "agents/core/db/db.h"
#include "agents/cpanel/restore_operation.h"
#include "agents/ovra/event_logger.h"

namespace agent::cpanel {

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

// Registers "restore" on `root`; `fs` must outlive it.
core::Command& NewRestoreCommand(core::AgentCommand& root, base::FileSystem& fs,
                                 ovra::LoggerCbk logger_factory,
                                 RestoreDeps deps = DefaultRestoreDeps());

}  // namespace agent::cpanel
