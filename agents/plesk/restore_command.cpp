#include "agents/plesk/restore_command.h"

#include "agents/base/base64.h"
#include "agents/base/log.h"
#include "agents/core/config.h"
#include "agents/core/shared_flags.h"
#include "agents/plesk/freeze_command.h"
#include "agents/plesk/plesk_restore_steps.h"
#include "agents/plesk/plesk_tools.h"
#include "agents/restoreenv/restore_run.h"

namespace agent::plesk {

using base::Error;

RestoreDeps DefaultRestoreDeps() {
  RestoreDeps deps;
  deps.server_info = WrappedMysqlServer;
  deps.read_psa_config = ReadPleskConfig;
  deps.database_panel = NewPleskDatabasePanel;
  return deps;
}

base::Result<std::unique_ptr<RestoreState>> NewRestoreConfig(base::FileSystem& fs,
                                                             const core::RecoveryArgs& args,
                                                             base::WaitGroup& wg,
                                                             const RestoreDeps& deps) {
  base::LogDebug("newRestoreConfig started");
  auto state = std::make_unique<RestoreState>();
  auto request = UnmarshalRestoreParams(base::DecodeBase64OrPlain(args.Arguments));
  if (!request) return base::Wrap(request.error(), "failed to unmarshal arguments");
  state->config.parameters = std::move(*request);
  if (Error err = deps.read_psa_config(fs, state->config.psa)) return err;
  // As on the host, the backup's server is reached with the live host's admin credentials.
  auto host = core::NewDB(fs, "", deps.server_info);
  if (!host) return host.error();
  state->host_db = std::move(*host);
  auto backup = core::NewDB(fs, args.MountPoint, deps.server_info);
  if (!backup) return backup.error();
  state->backup_db = std::move(*backup);
  if (Error err = restoreenv::NewRestoreConfigBase(args, wg, state->config)) return err;
  state->config.HostDb = state->host_db.get();
  state->config.BackupDb = state->backup_db.get();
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
                                       std::unique_ptr<DatabasePanel> panel = deps.database_panel();
                                       std::unique_ptr<RestoreSteps> steps = NewPleskRestoreSteps(
                                           fs, config, *(*state)->backup_db, events, *panel);
                                       RestoreOperation op(fs, config, events, *steps);
                                       return op.Restore(ctx, core::kMetaFileName);
                                     });
}

core::Command& NewRestoreCommand(core::AgentCommand& root, base::FileSystem& fs,
                                 ovra::LoggerCbk logger_factory, RestoreDeps deps) {
  core::Command& cmd = core::RestoreFlags(root.AddCommand("restore", "Recover functionality"));
  auto args = std::make_shared<core::RecoveryArgs>();
  cmd.pre_run = [args](core::Command& c) {
    return core::InitConfig(c, *args, {kPleskConfigIni, kPleskOptConfigIni});
  };
  cmd.run = [args, &fs, logger_factory = std::move(logger_factory),
             deps = std::move(deps)](core::Command&) {
    return RunRestore(base::Context::Background(), fs, logger_factory, *args, deps);
  };
  return cmd;
}

}  // namespace agent::plesk
