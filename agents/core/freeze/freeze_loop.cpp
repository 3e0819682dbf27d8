#include "agents/core/freeze/freeze_loop.h"

#include <unistd.h>

#include <algorithm>

#include "agents/base/log.h"
#include "agents/base/write_all.h"
#include "agents/core/freeze/db_freeze.h"
#include "agents/core/freeze/freeze_parent_link.h"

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

std::chrono::seconds FreezeCallTimeLimit(const FreezeConfigBase& config) {
  return std::chrono::seconds(std::max<std::int64_t>(config.MysqlFreezeTimeout, 1));
}

FreezeChildSettings FreezeChildSettingsFrom(const FreezeConfigBase& config) {
  FreezeChildSettings settings;
  settings.work_dir = config.WorkDir;
  settings.lock_file = config.FreezeLockFile;
  settings.freeze_timeout_sec = config.MysqlFreezeTimeout;
  return settings;
}

Error CollectAndFreezeLoop(const base::ContextPtr& ctx, base::FileSystem& fs,
                           const MetadataCollector& collector, FreezeConfigBase& config,
                           std::int64_t metadata_code, std::int64_t freeze_code) {
  const std::int64_t passes = std::max<std::int64_t>(config.FreezeAttempts, 0) + 1;
  bool done = false;
  for (std::int64_t pass = 0; pass < passes && !done; ++pass) {
    if (ctx->Done()) return base::Wrap(ctx->Err(), "freeze interrupted");
    if (Error err = InEvent(config, "backup_metadata", metadata_code, collector)) {
      // An interruption is no reason for another pass.
      if (ctx->Done()) return base::Wrap(err, "freeze interrupted");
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
    Error err = InEvent(config, "backup_database_freeze", freeze_code, [&] {
      return StartDatabaseFreezeProcess(ctx, fs, FreezeChildSettingsFrom(config));
    });
    if (!err) {
      done = true;
    } else if (ctx->Done()) {
      return err;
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

namespace {

Error FreezeDBOnlySteps(const base::ContextPtr& ctx, base::FileSystem& fs, FreezeConfigBase& config,
                        const ServerInfoCallback& server_info) {
  if (Error err = InitFreezeConfigBase(fs, config, nullptr)) return err;
  auto db = NewDB(fs, "", server_info);
  if (!db) return db.error();
  const std::shared_ptr<FreezeParentLink> parent = FreezeParentLink::FromStdin(ctx);
  Error err = FreezeDatabase(**db, parent ? parent->Context() : ctx, config, fs, parent.get());
  (*db)->Close();
  return err;
}

}  // namespace

Error FreezeDBOnly(const base::ContextPtr& ctx, base::FileSystem& fs, FreezeConfigBase& config,
                   const ServerInfoCallback& server_info) {
  base::LogInfo("Running in the DB freeze only mode");
  Error err = FreezeDBOnlySteps(ctx, fs, config, server_info);
  // The child's log goes nowhere; its standard error is the parent's only view of the reason.
  if (err) (void)base::WriteAll(STDERR_FILENO, err.Message() + "\n", "stderr");
  return err;
}

}  // namespace agent::core
