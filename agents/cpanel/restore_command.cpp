/*
 * Plugs the cPanel restore into the shared restore command through a profile of callbacks, config
 * files and error texts. For a run, the profile's factory makes a panel object that decodes the
 * request, tells whether it holds anything to restore, and walks it with a RestoreOperation.
 * ReadRequest has to come before Walk, which consumes the decoded request.
 */
#include "agents/cpanel/restore_command.h"

#include "agents/cpanel/database_restore.h"
#include "agents/cpanel/freeze_command.h"
#include "agents/cpanel/panel_tools.h"
#include "agents/restoreenv/restore_command.h"

namespace agent::cpanel {

using base::Error;

RestoreDeps DefaultRestoreDeps() {
  RestoreDeps deps;
  deps.backup_server_info = GetMysqlServerInformation;
  deps.host_server_info = WrappedMysqlServer;
  deps.databases = [](base::FileSystem& fs, const core::RecoveryArgs& args,
                      ovra::EventLogger& events) {
    return NewAccountDatabaseRestore(fs, events, args.Mysql.DbUserPlaceholderPassword);
  };
  return deps;
}

namespace {

// Holds the arguments and dependencies by reference, so both must outlive the panel.
class CpanelRestore final : public restoreenv::RestorePanel {
 public:
  CpanelRestore(const core::RecoveryArgs& args, const RestoreDeps& deps)
      : args_(args), deps_(deps) {}

  Error ReadRequest(base::FileSystem&, std::string_view request) override {
    auto decoded = UnmarshalRestoreRequest(request);
    if (!decoded) return base::Wrap(decoded.error(), "unmarshal failed");
    request_ = std::move(*decoded);
    return {};
  }
  bool Restores() const override { return !request_.empty(); }
  Error Walk(const base::ContextPtr& ctx, base::FileSystem& fs, ovra::EventLogger& events,
             const restoreenv::RestoreConfigBase& config, restoreenv::RunRecord& record,
             restoreenv::RestoreHandles&) override {
    // Declared before the operation, which is given a reference to it, so it is destroyed after
    // the operation.
    std::unique_ptr<DatabaseRecovery> databases = deps_.databases(fs, args_, events);
    // The request is moved out here, so a second Walk would need a new ReadRequest.
    RestoreOperation op(fs, RestoreConfig{config, std::move(request_)}, events, *databases,
                        &record);
    return op.Restore(ctx, core::kMetaFileName);
  }

 private:
  const core::RecoveryArgs& args_;
  const RestoreDeps& deps_;
  RestoreRequest request_;
};

}  // namespace

core::Command& NewRestoreCommand(core::AgentCommand& root, base::FileSystem& fs,
                                 ovra::LoggerCbk logger_factory, RestoreDeps deps) {
  restoreenv::RestoreProfile profile;
  profile.config_files = {kCpanelConfigIni};
  profile.event_code = kRestoreCode;
  // Both callbacks are copied before deps is moved into the factory below; reading them after the
  // move would find them emptied.
  profile.backup_server_info = deps.backup_server_info;
  profile.host_server_info = deps.host_server_info;
  profile.backup_handle_failed = "newDB backup failed";
  profile.host_handle_failed = "newDB host failed";
  profile.configuration_failed = "NewRestoreConfigBase failed";
  // The factory owns the dependencies that its panels refer to, so it must be kept for as long as
  // a panel is in use.
  profile.new_panel = [deps = std::move(deps)](const core::RecoveryArgs& args) {
    return std::make_unique<CpanelRestore>(args, deps);
  };
  return restoreenv::NewRestoreCommand(root, fs, std::move(logger_factory), std::move(profile));
}

}  // namespace agent::cpanel
