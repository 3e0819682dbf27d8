#include "agents/cpanel/restore_command.h"

#include "agents/base/base64.h"
#include "agents/base/log.h"
#include "agents/core/config.h"
#include "agents/core/shared_flags.h"
#include "agents/cpanel/database_restore.h"
#include "agents/cpanel/freeze_command.h"
#include "agents/cpanel/panel_tools.h"
#include "agents/restoreenv/restore_run.h"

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

base::Result<std::unique_ptr<RestoreState>> NewRestoreConfig(base::FileSystem& fs,
                                                             const core::RecoveryArgs& args,
                                                             base::WaitGroup& wg,
                                                             const RestoreDeps& deps) {
  base::LogDebug("newRestoreConfig started");
  auto state = std::make_unique<RestoreState>();
  const std::string text = base::DecodeBase64OrPlain(args.Arguments);
  auto request = UnmarshalRestoreRequest(text);
  if (!request) return base::Wrap(request.error(), "unmarshal failed");
  state->config.parameters = std::move(*request);
  auto backup = core::NewDB(fs, args.MountPoint, deps.backup_server_info);
  if (!backup) return base::Wrap(backup.error(), "newDB backup failed");
  state->backup_db = std::move(*backup);
  auto host = core::NewDB(fs, "", deps.host_server_info);
  if (!host) return base::Wrap(host.error(), "newDB host failed");
  state->host_db = std::move(*host);
  if (Error err = restoreenv::NewRestoreConfigBase(args, wg, state->config)) {
    return base::Wrap(err, "NewRestoreConfigBase failed");
  }
  state->config.BackupDb = state->backup_db.get();
  state->config.HostDb = state->host_db.get();
  base::LogDebug("newRestoreConfig completed");
  return state;
}

Error RunRestore(const base::ContextPtr& ctx, base::FileSystem& fs,
                 const ovra::LoggerCbk& logger_factory, const core::RecoveryArgs& args,
                 const RestoreDeps& deps) {
  if (Error err = restoreenv::CheckMountPoint(args.MountPoint)) return err;
  base::WaitGroup wg;
  auto state = NewRestoreConfig(fs, args, wg, deps);
  if (!state) return state.error();
  RestoreConfig& config = (*state)->config;
  return restoreenv::RunRestoreFrame(fs, logger_factory, args, kRestoreCode, wg, config,
                                     *(*state)->host_db, [&](ovra::EventLogger& events) {
                                       std::unique_ptr<DatabaseRecovery> databases =
                                           deps.databases(fs, args, events);
                                       RestoreOperation op(fs, config, events, *databases);
                                       return op.Restore(ctx, core::kMetaFileName);
                                     });
}

core::Command& NewRestoreCommand(core::AgentCommand& root, base::FileSystem& fs,
                                 ovra::LoggerCbk logger_factory, RestoreDeps deps) {
  core::Command& cmd = core::RestoreFlags(root.AddCommand("restore", "Recover functionality"));
  auto args = std::make_shared<core::RecoveryArgs>();
  cmd.pre_run = [args](core::Command& c) { return core::InitConfig(c, *args, {kCpanelConfigIni}); };
  cmd.run = [args, &fs, logger_factory = std::move(logger_factory),
             deps = std::move(deps)](core::Command&) {
    return RunRestore(base::Context::Background(), fs, logger_factory, *args, deps);
  };
  return cmd;
}

}  // namespace agent::cpanel
