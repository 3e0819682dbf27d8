#include "agents/core/freeze/freeze_loop.h"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/safe_file.h"
#include "agents/base/write_all.h"
#include "agents/core/db/sql.h"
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

// The archive staged by the run of process `pid`: "<archive>.<pid>.new".
std::string StagedArchivePath(const std::string& meta_path, pid_t pid) {
  return fmt::format("{}.{}.new", meta_path, pid);
}

// A freeze killed while it collected leaves its staged archive (the panel's accounts) beside the
// archive's place: those of runs whose process is gone are removed before this one collects. A
// live process, whoever it now is, keeps its file.
void RemoveStagedArchivesOfGoneRuns(base::FileSystem& fs, const std::string& meta_path) {
  const std::string dir = base::DirName(meta_path);
  const std::string prefix = meta_path.substr(meta_path.rfind('/') + 1);  // npos + 1: all of it
  auto entries = fs.ReadDir(dir);
  if (!entries) return;
  for (const base::FileInfo& entry : *entries) {
    std::string_view name = entry.name;
    constexpr std::string_view kSuffix = ".new";
    if (!entry.IsRegular() || name.size() <= prefix.size() + 1 + kSuffix.size() ||
        name.substr(0, prefix.size() + 1) != prefix + "." || !name.ends_with(kSuffix)) {
      continue;
    }
    const std::string_view digits =
        name.substr(prefix.size() + 1, name.size() - prefix.size() - 1 - kSuffix.size());
    if (digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const auto pid = static_cast<pid_t>(std::stol(std::string(digits)));
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    const std::string path = StagedArchivePath(meta_path, pid);
    if (Error err = fs.Remove(path)) {
      base::LogWarn("Failed to remove {}, left by a freeze that is gone: {}", path, err.Message());
    } else {
      base::LogInfo("Removed {}, left by a freeze that is gone", path);
    }
  }
}

// The server refused or is not there (CR_CONNECTION_ERROR, CR_CONN_HOST_ERROR): the words say
// what to look at.
Error WithServerHint(const Error& err) {
  const SqlError* sql = base::As<SqlError>(err);
  if (sql == nullptr || (sql->code != 2002 && sql->code != 2003)) return err;
  return base::WrapWithText(
      err, err.Message() + " (is the database server running? the freeze needs it)");
}

// The archive collected beside its place ("<archive>.<pid>.new"): the record points the collector
// at it while it lives, and what was not moved in goes with it.
class StagedArchive {
 public:
  StagedArchive(base::FileSystem& fs, FreezeConfigBase& config)
      : fs_(fs), config_(config), meta_path_(config.MetaOutputFile) {
    if (meta_path_.empty()) return;
    RemoveStagedArchivesOfGoneRuns(fs, meta_path_);
    staged_ = StagedArchivePath(meta_path_, ::getpid());
    config.MetaOutputFile = staged_;
  }
  ~StagedArchive() {
    config_.MetaOutputFile = meta_path_;
    if (staged_.empty()) return;
    if (Error err = fs_.Remove(staged_); err && !base::Is(err, base::kNotExist)) {
      base::LogWarn("Failed to remove {}: {}", staged_, err.Message());
    }
  }
  StagedArchive(const StagedArchive&) = delete;
  StagedArchive& operator=(const StagedArchive&) = delete;

  // Moves the archive into its place, once this run holds the database (or does not freeze it).
  Error Publish() {
    if (staged_.empty()) return Error();
    Error err = PublishMetadata(fs_, staged_, meta_path_, config_.HoldId);
    return err ? base::Wrap(err, "putting the metadata archive in place failed") : err;
  }

 private:
  base::FileSystem& fs_;
  FreezeConfigBase& config_;
  const std::string meta_path_;
  std::string staged_;
};

// How one pass ended: `ends` ends the loop with its error; `retry` failed this pass only, and
// another may succeed; neither: done.
struct Pass {
  Error ends;
  Error retry;
};

// Collects inside its event. A collection that ran out of time is worth another pass; an
// interruption or any other failure is not.
Pass CollectPass(const base::ContextPtr& ctx, FreezeConfigBase& config,
                 const MetadataCollector& collector, std::int64_t code) {
  Error err = InEvent(config, "backup_metadata", code, collector);
  if (!err) return {};
  if (ctx->Done()) return {base::Wrap(err, "freeze interrupted"), {}};
  if (base::Is(err, base::kDeadlineExceeded)) {
    base::LogError("{}", err.Message());
    return {{}, err};
  }
  return {base::Wrap(WithServerHint(err), "metadata collection has failed"), {}};
}

// One freeze attempt inside its event: the child holds the database, and the archive moves in
// once it does.
Pass FreezePass(const base::ContextPtr& ctx, base::FileSystem& fs, FreezeConfigBase& config,
                StagedArchive& archive, std::int64_t code) {
  Error err = InEvent(config, "backup_database_freeze", code, [&] {
    FreezeChildSettings settings = FreezeChildSettingsFrom(config);
    settings.on_hold = [&archive] { return archive.Publish(); };
    return StartDatabaseFreezeProcess(ctx, fs, settings);
  });
  if (!err) return {};
  if (ctx->Done()) return {err, {}};
  base::LogError("{}", err.Message());
  return {{}, err};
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
  StagedArchive archive(fs, config);
  const std::int64_t passes = std::max<std::int64_t>(config.FreezeAttempts, 0) + 1;
  Error last;
  for (std::int64_t pass = 0; pass < passes; ++pass) {
    if (ctx->Done()) return base::Wrap(ctx->Err(), "freeze interrupted");
    Pass outcome = CollectPass(ctx, config, collector, metadata_code);
    if (!outcome.ends && !outcome.retry) {
      outcome = config.FreezeMysql ? FreezePass(ctx, fs, config, archive, freeze_code)
                                   : Pass{archive.Publish(), {}};
    }
    if (outcome.ends) return outcome.ends;
    if (!outcome.retry) {
      base::LogInfo("Freeze successful");
      return Error();
    }
    last = outcome.retry;
  }
  // What an admin reads last is why: the last pass's own failure.
  return base::WrapWithText(
      last,
      "freeze terminated due to number of attempts exceeded, check logs above for the reason; "
      "the last attempt: " +
          last.Message());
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
  return WithServerHint(err);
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
