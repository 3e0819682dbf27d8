#include "agents/core/freeze/freeze_loop.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "agents/base/log.h"
#include "agents/base/safe_file.h"
#include "agents/base/scope_exit.h"
#include "agents/base/write_all.h"
#include "agents/core/freeze/db_freeze.h"
#include "agents/core/freeze/freeze_lock_file.h"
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

// Puts the collected archive in its place, with its owner file naming this freeze's hold id.
// The old owner file goes first: a run cut short between the steps leaves an archive that no
// thaw with an id deletes, never one that names another freeze as its writer.
Error PublishMetadata(base::FileSystem& fs, const std::string& staged, const std::string& path,
                      const std::string& hold_id) {
  if (Error err = base::RemovePlanted(fs, MetadataOwnerPath(path))) return err;
  if (auto info = fs.Lstat(staged); !info) {
    // A collector that wrote nothing leaves nothing to move.
    if (base::Is(info.error(), base::kNotExist)) return Error();
    return info.error();
  }
  if (Error err = fs.Rename(staged, path)) return err;
  if (hold_id.empty()) return Error();
  return WriteMetadataOwner(fs, path, hold_id);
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
  // The archive is collected beside its place and moved in only once this run holds the database:
  // while another run's hold lasts, the archive in place is that run's, and its snapshot is being
  // taken.
  const std::string meta_path = config.MetaOutputFile;
  const std::string staged =
      meta_path.empty() ? "" : fmt::format("{}.{}.new", meta_path, ::getpid());
  config.MetaOutputFile = staged;
  base::ScopeExit unstage([&] {
    config.MetaOutputFile = meta_path;
    if (staged.empty()) return;
    if (Error err = fs.Remove(staged); err && !base::Is(err, base::kNotExist)) {
      base::LogWarn("Failed to remove {}: {}", staged, err.Message());
    }
  });
  const auto publish = [&] {
    if (staged.empty()) return Error();
    Error err = PublishMetadata(fs, staged, meta_path, config.HoldId);
    return err ? base::Wrap(err, "putting the metadata archive in place failed") : err;
  };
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
      if (Error err = publish()) return err;
      done = true;
      break;
    }
    Error err = InEvent(config, "backup_database_freeze", freeze_code, [&] {
      FreezeChildSettings settings = FreezeChildSettingsFrom(config);
      settings.on_hold = publish;
      return StartDatabaseFreezeProcess(ctx, fs, settings);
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
