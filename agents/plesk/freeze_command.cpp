#include "agents/plesk/freeze_command.h"

#include "agents/base/log.h"
#include "agents/base/scope_exit.h"
#include "agents/base/signals.h"
#include "agents/core/config.h"
#include "agents/core/freeze_loop.h"
#include "agents/core/shared_flags.h"
#include "agents/exec/command_scope.h"
#include "agents/plesk/collection.h"
#include "agents/restoreenv/mount_point_files.h"

namespace agent::plesk {

using base::Error;

FreezeDeps DefaultFreezeDeps() { return {WrappedMysqlServer, ClientOptions{}}; }

Error PrepareFreeze(const core::Command& cmd, base::FileSystem& fs, FreezeConfig& config) {
  if (Error err = VerifyPlesk(fs)) base::LogWarn("verifyPLesk: {}", err.Message());
  if (Error err = ReadPleskConfig(fs, config.Psa)) return err;
  return core::InitConfig(cmd, config, {kCaptureDataConfig, kPleskConfigIni, kPleskOptConfigIni});
}

Error Freeze(const base::ContextPtr& ctx, base::FileSystem& fs, PleskClient& client,
             FreezeConfig& config, const FreezeDeps& deps) {
  base::LogInfo("Freeze started");
  restoreenv::HandleMountPoints(fs, config.AppSection.QMDMountPointPath);
  auto db = core::NewDB(fs, "", deps.server_info);
  if (!db) return db.error();
  (*db)->SetCallBound(core::SqlCallBound{ctx, core::FreezeCallTimeLimit(config)});
  config.Database = db->get();
  Error err = core::CollectAndFreezeLoop(
      ctx, fs, [&] { return Collect(fs, client, config); }, config, kEventBackupMetadata,
      kEventBackupDatabaseFreeze);
  config.Database = nullptr;
  (*db)->Close();
  return err;
}

Error RunFreeze(const base::ContextPtr& ctx, base::FileSystem& fs,
                const ovra::LoggerCbk& logger_factory, const ApiUrlFunc& api_url,
                FreezeConfig& config, const FreezeDeps& deps) {
  exec::CommandScope tools(ctx, core::FreezeCallTimeLimit(config));
  if (config.DBFreezeOnly) return core::FreezeDBOnly(ctx, fs, config, deps.server_info);
  if (Error err = core::InitFreezeConfigBase(fs, config, logger_factory)) return err;
  base::ScopeExit close_events([&config] {
    ovra::CloseEvents(*config.Events);
    config.Events.reset();
  });
  auto url = api_url();
  if (!url) return url.error();
  ClientOptions options = deps.client_options;
  options.tls_skip_verify = config.TLSSkipVerify;
  options.cancel = ctx;
  auto client = CreateClient(*url, options);
  if (!client) return client.error();
  return config.Events->Wrap("backup", "backup_prepare", kEventBackupPrepare,
                             [&] { return Freeze(ctx, fs, **client, config, deps); });
}

core::Command& NewFreezeCommand(core::AgentCommand& root, base::FileSystem& fs,
                                ovra::LoggerCbk logger_factory, ApiUrlFunc api_url,
                                FreezeDeps deps) {
  auto config = std::make_shared<FreezeConfig>();
  core::Command& cmd = root.AddCommand("freeze", "Freeze plesk");
  core::FreezeSharedFlags(cmd);
  cmd.BoolFlag("api-tls-skip-verify", false,
               "Accept the panel's XML API certificate without verifying it");
  cmd.pre_run = [config, &fs](core::Command& c) { return PrepareFreeze(c, fs, *config); };
  cmd.run = [config, &fs, logger_factory = std::move(logger_factory), api_url = std::move(api_url),
             deps = std::move(deps)](core::Command&) {
    // Installed for the whole run: in the freeze child the signals release the hold; in the
    // ordinary run they stop it, the freeze child killed.
    auto [ctx, stop] = base::NotifyContext(base::Context::Background());
    Error err = RunFreeze(ctx, fs, logger_factory, api_url, *config, deps);
    stop();
    return err;
  };
  return cmd;
}

}  // namespace agent::plesk
