#pragma once
// The `thaw` command of both agents: ends the freeze child's hold (SIGTERM through the pid in the
// lock file, then a wait for it to go), keeps a copy of the metadata archive for later restores
// when configured, and deletes the archive with --delete-meta. A hold that ran out on its
// snapshot time-out before thaw is reported as a failure: the snapshot was not consistent.
// With --hold-id only the hold of that id is ended and only the archive whose owner file names it
// is copied and deleted; without one, only a hold and an archive that carry no id. Another run's
// hold or archive is left alone (its snapshot may still be under way), and a thaw that cannot
// vouch for its own hold fails.
// What it decides: the hold is released before anything else, since the sites' writes wait while
// it lasts; the cache copy is best effort (a warning), since the backup itself is already taken;
// the copy and then the archive deletion run after the release on every path, failure included,
// since the caller asked for them whatever became of the hold; without an id a missing lock file
// means nothing to thaw, not a failure, since thaw also follows freezes that never held the
// database, while with one it means that hold ended unseen; a lock file that cannot be looked up
// for any other reason is a failure, since a hold may be behind it.

#include <string>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/core/config/command.h"
#include "agents/core/config/config_records.h"
#include "agents/ovra/event_logger.h"

namespace agent::core {

inline constexpr std::int64_t kEventBackupCleanup = 5001000200;
inline constexpr std::int64_t kEventBackupCleanupCopy = 5001000201;
inline constexpr std::int64_t kEventBackupCleanupDelete = 5001000202;
inline constexpr std::int64_t kEventBackupDatabaseThaw = 5001000203;

// Registers "thaw" on `root`, with its settings loaded from `config_paths` (the files the agent's
// freeze reads, in the same order, so both find the same lock file and archive), the environment
// and the flags --meta-output, --work-directory, --delete-meta, --event-log-path and --hold-id.
Command& NewThawCmd(AgentCommand& root, base::FileSystem& fs, ovra::LoggerCbk logger_factory,
                    std::vector<std::string> config_paths);

// The command's run once its settings are loaded. The event logger is made and closed here,
// after the thaw: its lines are written then, unchanged. When the logger cannot be made the
// hold is released all the same and the run fails: with the thaw's own error when it has one
// (the logger's failure then logged as an error), else with the logger's error.
// `ctx` is cancelled by SIGINT and SIGTERM: the thaw still ends the hold (its steps are short and
// bounded), then fails with "thaw interrupted: ..." instead of reporting success.
base::Error RunThaw(base::FileSystem& fs, const ovra::LoggerCbk& logger_factory, ThawConfig& config,
                    const base::ContextPtr& ctx = base::Context::Background());

// The thaw itself; `config.Events`, `FreezeLockFile` and `MetaOutputFile` must be set.
base::Error Thaw(base::FileSystem& fs, ThawConfig& config,
                 const base::ContextPtr& ctx = base::Context::Background());

// Copies `source` to "latest" in `dir` (not created here); "create failed: %w" when the target
// cannot be made.
base::Error CopyFile(const std::string& source, const std::string& dir, base::FileSystem& fs);

}  // namespace agent::core
