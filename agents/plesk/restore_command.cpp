/*
 * Plugs Plesk into the shared restore command through a profile: config files, event code, server
 * lookups and a factory for the panel object. ReadRequest comes before Restores and Walk, because
 * it fills the request and the Plesk settings they use. Walk then joins both with the base
 * configuration and runs the restore operation on them.
 */
#include "agents/plesk/restore_command.h"

#include "agents/core/config/config_records.h"
#include "agents/plesk/freeze_command.h"
#include "agents/plesk/plesk_restore_steps.h"
#include "agents/plesk/restore_operation.h"
#include "agents/restoreenv/restore_command.h"

namespace agent::plesk {

using base::Error;

namespace {

class PleskRestore final : public restoreenv::RestorePanel {
 public:
  explicit PleskRestore(const RestoreDeps& deps) : deps_(deps) {}

  Error ReadRequest(base::FileSystem& fs, std::string_view request) override {
    auto decoded = UnmarshalRestoreRequest(request);
    if (!decoded) return base::Wrap(decoded.error(), "failed to unmarshal arguments");
    request_ = std::move(*decoded);
    return deps_.read_psa_config(fs, psa_);
  }
  bool Restores() const override { return request_.Clients.has_value(); }
  // Plesk's copies never take a destination from its owner, so the record has nothing to note.
  Error Walk(const base::ContextPtr& ctx, base::FileSystem& fs, ovra::EventLogger& events,
             const restoreenv::RestoreConfigBase& base_config, restoreenv::RunRecord&,
             restoreenv::RestoreHandles& handles) override {
    // The moves leave the members spent, so one panel object serves one walk.
    RestoreConfig config{base_config, std::move(request_), std::move(psa_)};
    std::unique_ptr<DatabasePanel> panel = deps_.database_panel();
    // Declared after config and panel because the steps keep references to both and have to be
    // destroyed first.
    std::unique_ptr<RestoreSteps> steps =
        NewPleskRestoreSteps(fs, config, handles.backup.get(), events, *panel);
    RestoreOperation op(fs, config, events, *steps);
    return op.Restore(ctx, core::kMetaFileName);
  }

 private:
  // Refers to the copy held by the factory lambda in the profile, so a panel must not outlive that
  // lambda.
  const RestoreDeps& deps_;
  RestoreRequest request_;
  PsaConfig psa_;
};

}  // namespace

RestoreDeps DefaultRestoreDeps() {
  RestoreDeps deps;
  deps.server_info = WrappedMysqlServer;
  deps.read_psa_config = ReadPleskConfig;
  deps.database_panel = NewPleskDatabasePanel;
  return deps;
}

core::Command& NewRestoreCommand(core::AgentCommand& root, base::FileSystem& fs,
                                 ovra::LoggerCbk logger_factory, RestoreDeps deps) {
  restoreenv::RestoreProfile profile;
  profile.config_files = {kPleskConfigIni, kPleskOptConfigIni};
  profile.event_code = kRestoreCode;
  // As on the host, the backup's server is reached with the live host's admin credentials.
  profile.backup_server_info = deps.server_info;
  profile.host_server_info = deps.server_info;
  profile.host_handle_first = true;
  // Set last, since the capture moves deps away and both server lookups above still copy from it.
  profile.new_panel = [deps = std::move(deps)](const core::RecoveryArgs&) {
    return std::make_unique<PleskRestore>(deps);
  };
  return restoreenv::NewRestoreCommand(root, fs, std::move(logger_factory), std::move(profile));
}

}  // namespace agent::plesk
