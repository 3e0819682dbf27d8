/*
 * Takes a freeze command from its loaded settings to its end. RunFreeze checks the hold id, then
 * either hands over to FreezeDBOnly or opens the event log, connects the panel and runs Freeze
 * inside the prepare event. Freeze and the loop share the config record: the database handle is
 * lent through it while the loop runs, and the event log stays in it until RunFreeze leaves.
 */
#include "agents/core/freeze/freeze_run.h"

#include <unistd.h>

#include "agents/base/log.h"
#include "agents/base/scope_exit.h"
#include "agents/base/signals.h"
#include "agents/base/write_all.h"
#include "agents/core/freeze/freeze_lock_file.h"
#include "agents/core/freeze/freeze_loop.h"
#include "agents/exec/command_scope.h"

namespace agent::core {

using base::Error;

namespace {

Error Freeze(const base::ContextPtr& ctx, base::FileSystem& fs, FreezeConfigBase& config,
             const ServerInfoCallback& server_info, FreezePanel& panel,
             const FreezeEventCodes& codes) {
  base::LogInfo("Freeze started");
  if (Error err = panel.Prepare(fs)) return err;
  auto db = NewDB(fs, "", server_info);
  if (!db) return db.error();
  (*db)->SetCallBound(SqlCallBound{ctx, FreezeCallTimeLimit(config)});
  // db keeps ownership; config holds a borrowed pointer for the length of the loop.
  config.Database = db->get();
  Error err = CollectAndFreezeLoop(
      ctx, fs, [&] { return panel.Collect(fs); }, config, codes.metadata, codes.database_freeze);
  // Cleared before Close and before err is looked at, so a failed loop leaves no pointer to a
  // closed handle either.
  config.Database = nullptr;
  (*db)->Close();
  if (err || config.MetaOutputFile.empty()) return err;
  // The hold stands: a caller that cannot hear where the archive is looks in its default place.
  if (Error out = base::WriteAll(STDOUT_FILENO, kMetadataArchiveLine + config.MetaOutputFile + "\n",
                                 "/dev/stdout")) {
    base::LogWarn("Telling where the metadata archive is failed: {}", out.Message());
  }
  return {};
}

}  // namespace

Error RunFreeze(const base::ContextPtr& ctx, base::FileSystem& fs,
                const ovra::LoggerCbk& logger_factory, FreezeConfigBase& config,
                const ServerInfoCallback& server_info, FreezePanel& panel,
                const FreezeEventCodes& codes) {
  if (Error err = CheckHoldId(config.HoldId)) return err;
  exec::CommandScope tools(ctx, FreezeCallTimeLimit(config));
  if (config.DBFreezeOnly) return FreezeDBOnly(ctx, fs, config, server_info);
  if (Error err = InitFreezeConfigBase(fs, config, logger_factory)) return err;
  // Set up before Connect, so the log is also closed when Connect fails; otherwise it runs after
  // Wrap has returned.
  base::ScopeExit close_events([&config] {
    ovra::CloseEvents(*config.Events);
    config.Events.reset();
  });
  if (Error err = panel.Connect(ctx)) return err;
  return config.Events->Wrap("backup", "backup_prepare", codes.prepare,
                             [&] { return Freeze(ctx, fs, config, server_info, panel, codes); });
}

Error WithStopSignals(const std::function<Error(const base::ContextPtr& ctx)>& run) {
  return base::RunUntilSignal(base::Context::Background(), run);
}

}  // namespace agent::core
