/*
 * Pairs metadata collection with a database freeze and repeats the pair until one pass gets
 * through both or the passes run out. In the loop the lock is held by a child process, so it
 * outlasts the call; FreezeDBOnly instead freezes in the calling process and returns when that
 * freeze ends. Both steps of the loop are reported as events if the configuration has a logger for
 * them.
 */
#include "agents/core/freeze_loop.h"

#include <algorithm>

#include "agents/base/log.h"
#include "agents/core/db_freeze.h"

namespace agent::core {

using base::Error;

namespace {

// Runs a step inside an event when the record has an event logger.
Error InEvent(FreezeConfigBase& config, std::string_view action, std::int64_t code,
              const std::function<Error()>& step) {
  if (!config.Events) return step();
  return config.Events->Wrap("backup", action, code, step);
}

}  // namespace

FreezeChildSettings FreezeChildSettingsFrom(const FreezeConfigBase& config) {
  FreezeChildSettings settings;
  settings.work_dir = config.WorkDir;
  settings.lock_file = config.FreezeLockFile;
  settings.freeze_timeout_sec = config.MysqlFreezeTimeout;
  return settings;
}

Error CollectAndFreezeLoop(base::FileSystem& fs, const MetadataCollector& collector,
                           FreezeConfigBase& config, std::int64_t metadata_code,
                           std::int64_t freeze_code) {
  // FreezeAttempts counts the retries after the first pass: 2 gives three passes, and 0 or a
  // negative value still gives one.
  const std::int64_t passes = std::max<std::int64_t>(config.FreezeAttempts, 0) + 1;
  bool done = false;
  for (std::int64_t pass = 0; pass < passes && !done; ++pass) {
    if (Error err = InEvent(config, "backup_metadata", metadata_code, collector)) {
      // Only a missed deadline is worth another pass; any other metadata error ends the loop at
      // once.
      if (base::Is(err, base::kDeadlineExceeded)) {
        base::LogError("{}", err.Message());
        continue;
      }
      return base::Wrap(err, "metadata collection has failed");
    }
    if (!config.FreezeMysql) {
      done = true;
      break;
    }
    // Any freeze error uses up the pass, and the next one collects the metadata again before
    // freezing.
    Error err = InEvent(config, "backup_database_freeze", freeze_code, [&] {
      return StartDatabaseFreezeProcess(fs, FreezeChildSettingsFrom(config));
    });
    if (!err) {
      done = true;
    } else {
      base::LogError("{}", err.Message());
    }
  }
  if (!done) {
    return base::NewError(
        "freeze terminated due to number of attempts exceeded, check logs above for the reason");
  }
  base::LogInfo("Freeze successful");
  return Error();
}

Error FreezeDBOnly(const base::ContextPtr& ctx, base::FileSystem& fs, FreezeConfigBase& config,
                   const ServerInfoCallback& server_info) {
  base::LogInfo("Running in the DB freeze only mode");
  if (Error err = InitFreezeConfigBase(fs, config, nullptr)) return err;
  auto db = NewDB(fs, "", server_info);
  if (!db) return db.error();
  // The error is kept rather than returned directly, so that the handle is closed after a failed
  // freeze too.
  Error err = FreezeDatabase(**db, ctx, config, fs);
  (*db)->Close();
  return err;
}

}  // namespace agent::core
