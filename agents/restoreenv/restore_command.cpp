/*
 * Builds the "restore" command and runs a restore in the steps both panels share, leaving the
 * differences to RestoreProfile and RestorePanel. The command's pre_run fills the arguments and
 * its run calls RunRestore. That checks the mount point, creates the panel, and has SetUp read the
 * request, judge the settings, open the database handles and build the configuration. Only when
 * all this succeeds does RunRestoreFrame start, with the panel's Walk as its body.
 */
#include "agents/restoreenv/restore_command.h"

#include "agents/base/base64.h"
#include "agents/base/log.h"
#include "agents/base/wait_group.h"
#include "agents/core/config/config.h"
#include "agents/core/config/shared_flags.h"
#include "agents/restoreenv/restore_run.h"

namespace agent::restoreenv {

using base::Error;

namespace {

// An empty `failed` means the panel has no words of its own for this step, so the error passes
// unchanged.
Error WrapIfWorded(const Error& err, std::string_view failed) {
  if (failed.empty()) return err;
  return base::Wrap(err, failed);
}

// `handle` is set only on success; after an error it keeps what it held.
Error OpenHandle(base::FileSystem& fs, const std::string& root,
                 const core::ServerInfoCallback& server_info, std::string_view failed,
                 std::unique_ptr<core::DbConfig>& handle) {
  auto db = core::NewDB(fs, root, server_info);
  if (!db) return WrapIfWorded(db.error(), failed);
  handle = std::move(*db);
  return {};
}

// In the panel's order, which is also the order their tools run in.
Error OpenHandles(base::FileSystem& fs, const core::RecoveryArgs& args,
                  const RestoreProfile& profile, RestoreHandles& handles) {
  const auto open_backup = [&] {
    return OpenHandle(fs, args.MountPoint, profile.backup_server_info, profile.backup_handle_failed,
                      handles.backup);
  };
  // The empty root stands for the host itself, where the backup's handle takes the mount point.
  const auto open_host = [&] {
    return OpenHandle(fs, "", profile.host_server_info, profile.host_handle_failed, handles.host);
  };
  if (profile.host_handle_first) {
    // If the first handle fails, the second is not opened, so its server's tools do not run.
    if (Error err = open_host()) return err;
    return open_backup();
  }
  if (Error err = open_backup()) return err;
  return open_host();
}

// `config` holds plain pointers to what `handles` owns, so the two travel together and must not be
// separated.
struct SetUpRun {
  RestoreHandles handles;
  RestoreConfigBase config;  // lends `handles`
};

// Request and settings (judged before any tool runs), handles, then the shared settings and paths.
base::Result<SetUpRun> SetUp(base::FileSystem& fs, const core::RecoveryArgs& args,
                             base::WaitGroup& wg, const RestoreProfile& profile,
                             RestorePanel& panel) {
  base::LogDebug("newRestoreConfig started");
  // Comes first because Restores() below is asked about the request read here.
  if (Error err = panel.ReadRequest(fs, base::DecodeBase64OrPlainJson(args.Arguments))) return err;
  // Every argument is judged before the handles run the servers' tools (opening one runs
  // "mysqld --verbose --help" on that server's configuration): a settings error stops the run
  // here, with the words it has below.
  if (auto settings = NewRestoreSettings(args); !settings) {
    return WrapIfWorded(settings.error(), profile.configuration_failed);
  }
  RestoreHandles handles;
  if (panel.Restores()) {
    if (Error err = OpenHandles(fs, args, profile, handles)) return err;
  } else {
    base::LogDebug("the request restores nothing: no database handle is opened");
  }
  // When the request restores nothing, both handle pointers are null here.
  auto config = NewRestoreConfigBase(args, {handles.host.get(), handles.backup.get(), &wg});
  if (!config) return WrapIfWorded(config.error(), profile.configuration_failed);
  base::LogDebug("newRestoreConfig completed");
  // Moving the handles passes on ownership but leaves the objects where they are, so the pointers
  // taken by `config` stay valid.
  return SetUpRun{std::move(handles), std::move(*config)};
}

}  // namespace

Error RunRestore(const base::ContextPtr& ctx, base::FileSystem& fs,
                 const ovra::LoggerCbk& logger_factory, const core::RecoveryArgs& args,
                 const RestoreProfile& profile) {
  if (Error err = CheckMountPoint(args.MountPoint)) return err;
  // Must outlive `run`, whose configuration keeps its address; being declared earlier, it is
  // destroyed later.
  base::WaitGroup wg;
  std::unique_ptr<RestorePanel> panel = profile.new_panel(args);
  auto run = SetUp(fs, args, wg, profile, *panel);
  if (!run) return run.error();
  return RunRestoreFrame(fs, logger_factory, args, profile.event_code, wg, run->config,
                         run->handles.host.get(),
                         [&](ovra::EventLogger& events, RunRecord& record) {
                           return panel->Walk(ctx, fs, events, run->config, record, run->handles);
                         });
}

core::Command& NewRestoreCommand(core::AgentCommand& root, base::FileSystem& fs,
                                 ovra::LoggerCbk logger_factory, RestoreProfile profile) {
  core::Command& cmd = core::RestoreFlags(root.AddCommand("restore", "Recover functionality"));
  // Shared by the two closures, which run after this function has returned: pre_run writes the
  // arguments and run reads them.
  auto args = std::make_shared<core::RecoveryArgs>();
  // The list of files is copied out here, before the closure for run moves `profile` away;
  // swapping the two would copy from a moved-from profile.
  cmd.pre_run = [args, files = profile.config_files](core::Command& c) {
    return core::InitConfig(c, *args, files);
  };
  // `fs` is held by reference and must live as long as the command can run; the logger factory and
  // the profile are owned by the closure.
  cmd.run = [args, &fs, logger_factory = std::move(logger_factory),
             profile = std::move(profile)](core::Command&) {
    return RunRestore(base::Context::Background(), fs, logger_factory, *args, profile);
  };
  return cmd;
}

}  // namespace agent::restoreenv
