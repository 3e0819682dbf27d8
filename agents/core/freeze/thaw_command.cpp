#include "agents/core/freeze/thaw_command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>

#include <memory>
#include <optional>

#include "agents/base/copy_contents.h"
#include "agents/base/log.h"
#include "agents/base/log_sync.h"
#include "agents/base/path.h"
#include "agents/base/signals.h"
#include "agents/core/config/config.h"
#include "agents/core/config/shared_flags.h"
#include "agents/core/freeze/freeze_lock_file.h"
#include "agents/core/freeze/freeze_process.h"

namespace agent::core {

using base::Error;

namespace {

constexpr char kThawUse[] = "thaw";
constexpr char kThawShort[] =
    "Thaw current freeze mysql process and delete metadata generation output JSON";
constexpr char kMetadataCacheDir[] = "metadata_cache";
constexpr char kCacheFileName[] = "latest";
// The cached archive holds the panel's accounts: readable by root only.
constexpr mode_t kCacheFileMode = 0600;

Error InEvent(ThawConfig& config, std::string_view action, std::int64_t code,
              const std::function<Error()>& step) {
  if (!config.Events) return step();
  return config.Events->Wrap("backup", action, code, step);
}

// Ends the freeze child named by the lock file. Only this agent's own freeze child is ever
// signalled. A file whose child is gone (dead, a zombie, its pid now someone else's) is removed,
// and the thaw fails: the hold ended before thaw, unseen, and the snapshot may not be consistent.
Error StopFreezeSession(base::FileSystem& fs, const std::string& lock_file, pid_t pid) {
  base::LogInfo("Terminating freeze session {}", pid);
  auto process = ProcessHandle::Open(pid);
  const Error probe = process.ok() ? process->Signal(0) : process.error();
  std::string gone;
  if (probe) {
    gone = fmt::format("process #{} is not alive anymore: {}", pid, probe.Message());
  } else if (auto zombie = IsProcessZombie(fs, pid); zombie.ok() && *zombie) {
    gone = fmt::format("process #{} has already ended", pid);
  } else if (!IsFreezeChild(fs, pid)) {
    gone = fmt::format("process #{} is not a freeze process, its pid was reused", pid);
  } else {
    Error err = StopOtherProcessAndWaitItExits(*process, SIGTERM);
    // A child killed for not ending in time could not remove its file.
    if (err && fs.Lstat(lock_file).ok()) (void)fs.Remove(lock_file);
    return err;
  }
  base::LogWarn("{}", gone);
  base::LogInfo("Removing stalled lock file {}", lock_file);
  if (Error err = fs.Remove(lock_file)) return err;
  return base::NewError(fmt::format("freeze session {} ended before thaw: {}", pid, gone));
}

// Fails when the freeze child of `hold_id` left the expiry marker: its hold ended before thaw came
// (on the snapshot time-out, a lost database session, a failed unlock), so the snapshot taken since
// the freeze may not be consistent. Another hold's marker is left for its own thaw.
Error CheckHoldExpiry(base::FileSystem& fs, const std::string& lock_file,
                      const std::string& hold_id) {
  const std::string marker = ExpiredMarkerPath(lock_file);
  auto expiry = ReadHoldExpiry(fs, lock_file);
  if (!expiry) {
    if (base::Is(expiry.error(), base::kNotExist)) return Error();
    if (!base::Is(expiry.error(), kUntrustedLockFile)) return expiry.error();
    base::LogWarn("Ignoring untrusted freeze expiry marker: {}", expiry.error().Message());
    (void)fs.Remove(marker);
    return Error();
  }
  if (expiry->hold_id != hold_id) {
    base::LogInfo("Leaving the expiry marker of freeze session {}: it is another hold's",
                  expiry->pid);
    return Error();
  }
  if (Error err = fs.Remove(marker)) {
    base::LogWarn("Failed to remove freeze expiry marker {}: {}", marker, err.Message());
  }
  return base::NewError(fmt::format("freeze session {} {}", expiry->pid, expiry->why));
}

std::string HoldName(const std::string& hold_id) {
  return hold_id.empty() ? "a hold without an id" : "hold " + hold_id;
}

// Ends the hold that `config.HoldId` names, and only that one: the lock file may name another
// run's freeze, whose snapshot is still being taken. A hold of this id that is gone, or was never
// there, ended before thaw, unseen: a failure, since its snapshot may not be consistent.
Error ThawHold(base::FileSystem& fs, const ThawConfig& config, bool held) {
  const std::string& lock_file = config.FreezeLockFile;
  std::optional<FreezeLock> other;
  Error stopped;
  bool found = false;
  if (held) {
    auto lock = ReadFreezeLock(fs, lock_file);
    if (!lock) return lock.error();
    if (lock->hold_id == config.HoldId) {
      found = true;
      stopped = StopFreezeSession(fs, lock_file, lock->pid);
    } else {
      other = *lock;
    }
  }
  if (stopped) return stopped;
  if (Error err = CheckHoldExpiry(fs, lock_file, config.HoldId)) return err;
  if (found) return Error();
  if (other && config.HoldId.empty()) {
    return base::NewError(fmt::format(
        "freeze session {} holds the database for hold {}: left alone, a thaw without --hold-id "
        "ends only a freeze started without one",
        other->pid, other->hold_id));
  }
  if (config.HoldId.empty()) return Error();
  std::string holder;
  if (other) {
    holder = fmt::format("; freeze session {}, which holds the database for {}, was left alone",
                         other->pid, HoldName(other->hold_id));
  }
  return base::NewError(fmt::format("hold {} ended before thaw: no freeze session holds it{}",
                                    config.HoldId, holder));
}

// Whether the archive in place is the one this thaw's freeze wrote: its owner file names the
// thaw's hold id, or, for a thaw without one, there is no owner file.
bool OwnsMetadata(base::FileSystem& fs, const ThawConfig& config) {
  auto owner = ReadMetadataOwner(fs, config.MetaOutputFile);
  if (!owner) {
    if (base::Is(owner.error(), base::kNotExist) && config.HoldId.empty()) return true;
    // No archive, no owner file: nothing of anybody's to keep.
    if (base::Is(owner.error(), base::kNotExist) && !fs.Lstat(config.MetaOutputFile).ok()) {
      return false;
    }
    if (!base::Is(owner.error(), base::kNotExist)) {
      base::LogWarn("Cannot tell which freeze wrote {}: {}", config.MetaOutputFile,
                    owner.error().Message());
    }
  } else if (*owner == config.HoldId) {
    return true;
  }
  base::LogInfo("Keeping {}: another freeze wrote it (this thaw's is {})", config.MetaOutputFile,
                HoldName(config.HoldId));
  return false;
}

}  // namespace

Error CopyFile(const std::string& source, const std::string& dir, base::FileSystem& fs) {
  const std::string target = base::JoinPath({dir, kCacheFileName});
  // Only the archive that freeze wrote is copied, and only into a new file of root's: either
  // directory may be open to others, and a planted entry must not be read or written through.
  auto in = fs.OpenOwnFile(source);
  if (!in) return in.error();
  auto out = fs.CreateReplacement(target, kCacheFileMode);
  if (!out) return base::Wrap(out.error(), "create failed");
  Error err = base::CopyContents(**in, **out);
  if (!err) err = (*out)->Sync();
  if (!err) err = (*out)->Commit();
  if (Error close_err = (*in)->Close()) {
    base::LogWarn("Failed to close {}: {}", source, close_err.Message());
  }
  if (err) return err;
  base::LogInfo("{} -> {}", source, target);
  return Error();
}

Error Thaw(base::FileSystem& fs, ThawConfig& config, const base::ContextPtr& ctx) {
  base::LogInfo("Thaw started");
  // The hold goes first: while it lasts the sites' writes wait, and the archive's copy and
  // deletion can as well. Both still run whatever became of the hold.
  Error err;
  auto info = fs.Stat(config.FreezeLockFile);
  auto marker = fs.Lstat(ExpiredMarkerPath(config.FreezeLockFile));
  const bool expired = marker.ok();
  const bool held = info.ok() && !info->IsDir();
  // Only a lock file that is surely not there means no hold: any other failure to look (an
  // unreadable work directory) leaves a hold possible, and the sites' writes may be waiting.
  if (!info && !base::Is(info.error(), base::kNotExist)) {
    err = base::Wrap(info.error(), "cannot tell whether the database is held");
  } else if (!marker && !base::Is(marker.error(), base::kNotExist)) {
    err = base::Wrap(marker.error(), "cannot tell whether the database was held until thaw");
  } else if (!info && !expired && config.HoldId.empty()) {
    base::LogWarn("Cannot read lock file. Nothing to thaw: {}", info.error().Message());
  }
  if (err) {
    base::LogError("{}", err.Message());
  } else if (held || expired || !config.HoldId.empty()) {
    err = InEvent(config, "backup_database_thaw", kEventBackupDatabaseThaw,
                  [&] { return ThawHold(fs, config, held); });
  }
  // The hold is over: the lines so far go to the disk now, and the later ones one by one; the
  // signal watcher starts (a signal that came before cancels `ctx` now).
  base::ResumeLogSync();
  base::InstallSignalHandling();

  // Another run's archive may belong to a snapshot still being taken: neither copied nor deleted.
  const bool cache = !config.App.CachePath.empty() && config.App.FileSystemCacheBackups > 0;
  const bool owned = (cache || config.DeleteMeta) && OwnsMetadata(fs, config);
  if (cache && owned) {
    Error copy_err = InEvent(config, "backup_cleanup_files", kEventBackupCleanupCopy, [&] {
      return CopyFile(config.MetaOutputFile,
                      base::JoinPath({config.App.CachePath, kMetadataCacheDir}), fs);
    });
    if (copy_err) base::LogWarn("copy metadata to chache failed: {}", copy_err.Message());
  }
  if (config.DeleteMeta && owned) {
    Error delete_err = InEvent(config, "backup_cleanup_files", kEventBackupCleanupDelete,
                               [&] { return fs.Remove(config.MetaOutputFile); });
    if (delete_err) base::LogWarn("{}", delete_err.Message());
    if (!config.HoldId.empty()) {
      Error owner_err = fs.Remove(MetadataOwnerPath(config.MetaOutputFile));
      if (owner_err && !base::Is(owner_err, base::kNotExist)) {
        base::LogWarn("{}", owner_err.Message());
      }
    }
  }
  if (err) return err;
  if (ctx->Done()) return base::Wrap(ctx->Err(), "thaw interrupted");
  base::LogInfo("Thaw successful");
  return Error();
}

Error RunThaw(base::FileSystem& fs, const ovra::LoggerCbk& logger_factory, ThawConfig& config,
              const base::ContextPtr& ctx) {
  // Nothing is touched for an id that no freeze could have been given.
  if (Error err = CheckHoldId(config.HoldId)) return err;
  config.FreezeLockFile = base::JoinPath({config.WorkDir, kFreezeLockFileName});
  // The same archive that freeze wrote: the app section's path wins there too.
  config.MetaOutputFile = !config.App.ClientMetaPath.empty()
                              ? config.App.ClientMetaPath
                              : base::JoinPath({config.MetaOutputDir, kMetaFileName});
  // The event log's identity takes a process start (the panel's version), and the sites' writes
  // wait while the hold lasts: the thaw's lines are kept, with their real times, and written
  // once the logger exists.
  auto pending = std::make_unique<ovra::PendingEventLogger>();
  const ovra::PendingEventLogger& lines = *pending;
  config.Events = std::move(pending);
  Error err = config.Events->Wrap("backup", "backup_cleanup", kEventBackupCleanup,
                                  [&] { return Thaw(fs, config, ctx); });
  auto events = logger_factory(fs, config.EventLogPath);
  if (!events) {
    config.Events.reset();
    // The hold is released all the same; what the command reports is the thaw's own failure
    // when it has one, else that its events could not be recorded (never success).
    if (!err) return events.error();
    base::LogError("The thaw's events were not recorded: {}", events.error().Message());
    return err;
  }
  if (Error write_err = lines.WriteTo(**events)) {
    base::LogWarn("Failed to write the thaw's events: {}", write_err.Message());
  }
  ovra::CloseEvents(**events);
  config.Events.reset();
  return err;
}

Command& NewThawCmd(AgentCommand& root, base::FileSystem& fs, ovra::LoggerCbk logger_factory,
                    std::vector<std::string> config_paths) {
  auto config = std::make_shared<ThawConfig>();
  Command& cmd = root.AddCommand(kThawUse, kThawShort);
  cmd.StringFlag("meta-output", "/home", "Specify meta output directory.");
  cmd.StringFlag("work-directory", "/tmp", "Specify working directory.");
  cmd.BoolFlag("delete-meta", false, "Delete metadata");
  cmd.StringFlag("event-log-path", "", kEventLogPathHelp);
  cmd.StringFlag("hold-id", "", kHoldIdHelp);
  cmd.defer_log_sync = true;
  cmd.defer_signal_handling = true;
  cmd.pre_run = [config, config_paths = std::move(config_paths)](Command& c) {
    return InitConfig(c, *config, config_paths);
  };
  cmd.run = [config, &fs, logger_factory = std::move(logger_factory)](Command&) {
    return base::RunUntilSignal(base::Context::Background(), [&](const base::ContextPtr& ctx) {
      return RunThaw(fs, logger_factory, *config, ctx);
    });
  };
  return cmd;
}

}  // namespace agent::core
