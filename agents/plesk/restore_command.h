#pragma once
// The `restore` command of brisk-agent (restoreenv/restore_command.h): the request is a
// RestoreRequest, Plesk's paths are read before the handles open, and the walk
// (restore_operation.h) runs its steps through Plesk's tools; the working area's clean-up takes
// its archives and dumps along. Set-up failures other than the request's are returned as they
// come. Main thread.

#include <functional>
#include <memory>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/core/config/command.h"
#include "agents/core/db/db.h"
#include "agents/ovra/event_logger.h"
#include "agents/plesk/database_restore.h"
#include "agents/plesk/panel_tools.h"

namespace agent::plesk {

// What the command needs from outside; tests replace parts.
struct RestoreDeps {
  core::ServerInfoCallback server_info;
  std::function<base::Error(base::FileSystem& fs, PsaConfig& psa)> read_psa_config;
  std::function<std::unique_ptr<DatabasePanel>()> database_panel;
};
RestoreDeps DefaultRestoreDeps();

// Registers "restore" on `root`; `fs` must outlive it.
core::Command& NewRestoreCommand(core::AgentCommand& root, base::FileSystem& fs,
                                 ovra::LoggerCbk logger_factory,
                                 RestoreDeps deps = DefaultRestoreDeps());

}  // namespace agent::plesk
