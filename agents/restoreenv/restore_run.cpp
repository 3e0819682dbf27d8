#include "agents/restoreenv/restore_run.h"

#include <fmt/format.h>

#include "agents/base/log.h"
#include "agents/base/one_file_system.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/base/signals.h"
#include "agents/base/text_format.h"
#include "agents/restoreenv/mount_namespace.h"
#include "agents/restoreenv/run_record.h"
#include "agents/restoreenv/working_area.h"

namespace agent::restoreenv {

using base::Error;

RunScope::RunScope(const base::ContextPtr& parent) {
  auto [ctx, stop] = base::NotifyContext(parent);
  ctx_ = std::move(ctx);
  stop_ = std::move(stop);
  tools_.emplace(ctx_, base::Clock::duration::zero());
}

RunScope::~RunScope() {
  tools_.reset();
  stop_();
}

Error CheckMountPoint(const std::string& mount_point) {
  const auto text = [&](std::string_view reason) {
    return fmt::format("invalid mount point {}: {}", base::Quote(mount_point), reason);
  };
  if (mount_point.empty()) return base::NewError(text("none given"));
  if (!mount_point.starts_with('/')) return base::NewError(text("not an absolute path"));
  if (base::CleanPath(mount_point) == "/") return base::NewError(text("the host's root directory"));
  auto mounted = base::IsMountPoint(mount_point);
  if (!mounted) return base::WrapWithText(mounted.error(), text(mounted.error().Message()));
  if (!*mounted) return base::NewError(text("not a mount point"));
  return {};
}

Error RunRestoreFrame(base::FileSystem& fs, const ovra::LoggerCbk& logger_factory,
                      const core::RecoveryArgs& args, std::int64_t event_code, base::WaitGroup& wg,
                      const RestoreConfigBase& config, core::DbConfig* host_db,
                      const std::function<Error(ovra::EventLogger&, RunRecord&)>& walk) {
  // Held for the whole frame: without a handler, a signal would end the process as its default
  // action does, leaving the private server, the mounts and the working area behind.
  const base::SignalHandlerId caught = base::OnTerminationSignal(
      [](int signo) { base::LogWarn("Received signal {}; the restore is stopping", signo); });
  base::ScopeExit release_signals([caught] { base::RemoveSignalHandler(caught); });
  // Before any mount or server: what the run mounts ends with it, even killed.
  if (Error err = EnterPrivateMountNamespace()) {
    return base::Wrap(err, "private mount namespace failed");
  }
  auto events = logger_factory(fs, args.EventLogPath);
  if (!events) return events.error();
  base::ScopeExit close_events([&] { ovra::CloseEvents(**events); });

  return (*events)->Wrap(kRestoreCategory, "restore", event_code, [&]() -> Error {
    base::ScopeExit close_host([&] {
      if (host_db != nullptr) host_db->Close();
    });
    auto record = RunRecord::Open(fs, config);
    if (!record) return base::Wrap(record.error(), "restore record failed");
    Error run_err = walk(**events, **record);
    wg.Wait();
    Error clean_err = RestoreCleanUp(fs, config.MountPoint, config.SharedDir, config.RestoreDir,
                                     (*record)->OthersLive());
    Error joined = base::Join({run_err, clean_err});
    if (joined) return base::WrapWithText(joined, "restore failed with " + joined.Message());
    return {};
  });
}

}  // namespace agent::restoreenv
