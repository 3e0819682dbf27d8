#pragma once
// The `restore` command both agents register: it restores the selection given in --arguments (a
// JSON request, plain or base64) from the backup mounted at --mount-point. It loads the
// settings, checks the mount point, lets the panel decode the request, checks the restore
// settings (all before any outside tool runs), opens the backup's and the host's database handles,
// builds the shared settings and paths (restore_config.h) and runs the panel's walk in the frame
// of restore_run.h. What differs between the panels comes through
// RestorePanel and RestoreProfile. Main thread; the handles live as long as the run.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/core/config/command.h"
#include "agents/core/config/config_records.h"
#include "agents/core/db/db.h"
#include "agents/ovra/event_logger.h"
#include "agents/restoreenv/restore_config.h"
#include "agents/restoreenv/run_record.h"

namespace agent::restoreenv {

// The two database handles of a run: the backup's server (its files below the mount point) and
// the host's; both null in a run that restores nothing.
struct RestoreHandles {
  std::unique_ptr<core::DbConfig> backup;
  std::unique_ptr<core::DbConfig> host;
};

// What a panel brings to one run; called on the main thread in the order below.
class RestorePanel {
 public:
  virtual ~RestorePanel() = default;
  // Decodes the request's JSON text and reads what the panel needs before the handles open.
  virtual base::Error ReadRequest(base::FileSystem& fs, std::string_view request) = 0;
  // Whether the decoded request restores anything. One that restores nothing opens no database
  // handle (whose opening may run the server's own program) and its walk gets none.
  virtual bool Restores() const { return true; }
  // The run's steps, inside the frame: `config` is complete and lends `handles`; `record` is the
  // run's record on the host.
  virtual base::Error Walk(const base::ContextPtr& ctx, base::FileSystem& fs,
                           ovra::EventLogger& events, const RestoreConfigBase& config,
                           RunRecord& record, RestoreHandles& handles) = 0;
};

// How a panel's restore is set up. The panels word their set-up failures differently, and both
// wordings are kept: each `*_failed` text wraps its step's error, "" returns it as it is.
struct RestoreProfile {
  std::vector<std::string> config_files;  // the panel extension's ini files, in search order
  std::int64_t event_code = 0;            // of the event "restore"/"restore"
  core::ServerInfoCallback backup_server_info;
  core::ServerInfoCallback host_server_info;
  bool host_handle_first = false;  // the order the handles open in (and their tools run)
  std::string_view backup_handle_failed;
  std::string_view host_handle_failed;
  std::string_view configuration_failed;
  // The panel of one run; `args` outlives it.
  std::function<std::unique_ptr<RestorePanel>(const core::RecoveryArgs& args)> new_panel;
};

// The command's run once its settings are loaded.
base::Error RunRestore(const base::ContextPtr& ctx, base::FileSystem& fs,
                       const ovra::LoggerCbk& logger_factory, const core::RecoveryArgs& args,
                       const RestoreProfile& profile);

// Registers "restore" on `root`; `fs` must outlive it.
core::Command& NewRestoreCommand(core::AgentCommand& root, base::FileSystem& fs,
                                 ovra::LoggerCbk logger_factory, RestoreProfile profile);

}  // namespace agent::restoreenv
