#include "agents/restoreenv/restore_run.h"

#include "agents/base/scope_exit.h"
#include "agents/restoreenv/working_area.h"

namespace agent::restoreenv {

using base::Error;

Error RunRestoreFrame(base::FileSystem& fs, const ovra::LoggerCbk& logger_factory,
                      const core::RecoveryArgs& args, std::int64_t event_code, base::WaitGroup& wg,
                      RestoreConfigBase& config, core::DbConfig& host_db,
                      const std::function<Error(ovra::EventLogger&)>& walk) {
  if (!args.App.ClientMetaPath.empty()) config.ClientMetaPath = args.App.ClientMetaPath;
  auto events = logger_factory(fs, args.EventLogPath);
  if (!events) return events.error();
  base::ScopeExit close_events([&] { ovra::CloseEvents(**events); });

  return (*events)->Wrap(kRestoreCategory, "restore", event_code, [&]() -> Error {
    base::ScopeExit close_host([&] { host_db.Close(); });
    Error run_err = walk(**events);
    wg.Wait();
    Error clean_err = RestoreCleanUp(fs, config.MountPoint, config.SharedDir, config.RestoreDir);
    Error joined = base::Join({run_err, clean_err});
    if (joined) return base::WrapWithText(joined, "restore failed with " + joined.Message());
    return {};
  });
}

}  // namespace agent::restoreenv
