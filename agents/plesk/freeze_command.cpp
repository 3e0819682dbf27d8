/*
 * Registers the freeze command and carries it out in two stages. The pre-run step looks for Plesk,
 * reads psa.conf and loads the other settings into one configuration object; the run step hands
 * that object and a panel adapter to the core freeze. Connect must come before Collect, which
 * dereferences the client that Connect makes. Stop signals reach the API client through the
 * context of the run.
 */
#include "agents/plesk/freeze_command.h"

#include <optional>

#include "agents/base/base_path_file_system.h"
#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/core/config/config.h"
#include "agents/core/config/shared_flags.h"
#include "agents/plesk/metadata_collection.h"
#include "agents/restoreenv/mount_point_files.h"

namespace agent::plesk {

using base::Error;

// panel_root is not given, so it keeps its default "/".
FreezeDeps DefaultFreezeDeps() { return {WrappedMysqlServer, ClientOptions{}}; }

Error PrepareFreeze(const core::Command& cmd, base::FileSystem& fs, FreezeConfig& config,
                    const std::string& panel_root) {
  // Declared outside the condition because panel_fs may refer to it until the function ends. For a
  // root other than "/" the panel's files are looked up through this file system and not through
  // `fs`.
  std::optional<base::BasePathFileSystem> under_root;
  if (base::CleanPath(panel_root) != "/") under_root.emplace(panel_root);
  base::FileSystem& panel_fs = under_root ? static_cast<base::FileSystem&>(*under_root) : fs;
  const Error no_plesk = VerifyPlesk(panel_fs);
  // Only a warning at this point: psa.conf may still be readable, and then the freeze goes on.
  if (no_plesk) base::LogWarn("verifyPLesk: {}", no_plesk.Message());
  if (Error err = ReadPleskConfig(panel_fs, config.Psa)) {
    // Said as thaw says it: the missing file is only the first thing a machine without Plesk lacks.
    if (!no_plesk) return err;
    return base::WrapWithText(err,
                              "no Plesk found on this machine: neither /usr/local/psa nor "
                              "/opt/psa is a directory, and " +
                                  err.Message());
  }
  return core::InitConfig(cmd, config, ConfigFiles());
}

namespace {

// The Plesk side of the freeze: the collection talks to the panel's XML API, whose client is
// made once the event log is open.
class PleskFreeze final : public core::FreezePanel {
 public:
  // Keeps references only, so the configuration, URL function and dependencies must outlive the
  // adapter; RunFreeze ensures this by making it a local of its own call.
  PleskFreeze(FreezeConfig& config, const ApiUrlFunc& api_url, const FreezeDeps& deps)
      : config_(config), api_url_(api_url), deps_(deps) {}

  Error Connect(const base::ContextPtr& ctx) override {
    auto url = api_url_();
    if (!url) return url.error();
    // A copy, so the settings of this run, certificate check and cancelling context, do not leak
    // into the shared dependencies.
    ClientOptions options = deps_.client_options;
    options.tls_skip_verify = config_.TLSSkipVerify;
    options.cancel = ctx;
    auto client = CreateClient(*url, options);
    if (!client) return client.error();
    client_ = std::move(*client);
    return {};
  }
  Error Prepare(base::FileSystem& fs) override {
    restoreenv::HandleMountPoints(fs, config_.AppSection.QMDMountPointPath);
    return {};
  }
  Error Collect(base::FileSystem& fs) override { return plesk::Collect(fs, *client_, config_); }

 private:
  FreezeConfig& config_;
  const ApiUrlFunc& api_url_;
  const FreezeDeps& deps_;
  std::unique_ptr<PleskClient> client_;
};

}  // namespace

Error RunFreeze(const base::ContextPtr& ctx, base::FileSystem& fs,
                const ovra::LoggerCbk& logger_factory, const ApiUrlFunc& api_url,
                FreezeConfig& config, const FreezeDeps& deps) {
  PleskFreeze panel(config, api_url, deps);
  return core::RunFreeze(ctx, fs, logger_factory, config, deps.server_info, panel, kFreezeEvents);
}

core::Command& NewFreezeCommand(core::AgentCommand& root, base::FileSystem& fs,
                                ovra::LoggerCbk logger_factory, ApiUrlFunc api_url,
                                FreezeDeps deps) {
  // Shared by both callbacks: pre_run fills it and run reads it, so it has to live as long as
  // either of them.
  auto config = std::make_shared<FreezeConfig>();
  core::Command& cmd = root.AddCommand("freeze", "Freeze plesk");
  core::FreezeSharedFlags(cmd);
  cmd.BoolFlag("api-tls-skip-verify", false,
               "Accept the panel's XML API certificate without verifying it");
  // Copies panel_root now, because `deps` is moved into the run callback just below. `fs` is held
  // by reference and must outlive the command.
  cmd.pre_run = [config, &fs, panel_root = deps.panel_root](core::Command& c) {
    return PrepareFreeze(c, fs, *config, panel_root);
  };
  cmd.run = [config, &fs, logger_factory = std::move(logger_factory), api_url = std::move(api_url),
             deps = std::move(deps)](core::Command&) {
    return core::WithStopSignals([&](const base::ContextPtr& ctx) {
      return RunFreeze(ctx, fs, logger_factory, api_url, *config, deps);
    });
  };
  return cmd;
}

}  // namespace agent::plesk
