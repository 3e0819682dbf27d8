#include "agents/core/database_freeze.h"

#include <fmt/format.h>

#include <algorithm>

#include "agents/base/log.h"
#include "agents/core/freeze_lock_file.h"

namespace agent::core {

using base::Error;
using base::Result;

namespace {

// Longer holds are cut here so the deadline arithmetic cannot overflow (about 292 years).
constexpr std::int64_t kMaxHoldSeconds = std::int64_t{9'223'372'036};

std::string DoubleBackticks(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  return out;
}

}  // namespace

std::string QuoteQualifiedTable(const std::string& schema, const std::string& table) {
  return fmt::format("`{}`.`{}`", DoubleBackticks(schema), DoubleBackticks(table));
}

Result<LockPlan> BuildLockPlan(FreezeConnection& conn, bool backup_stage, bool only_myisam) {
  if (backup_stage) {
    return LockPlan{{"BACKUP STAGE START", "BACKUP STAGE BLOCK_COMMIT"}, "BACKUP STAGE END"};
  }
  std::string tables;
  if (only_myisam) {
    base::LogInfo("MyIsam query: {}", kMyIsamTablesQuery);
    auto rows = conn.QueryText(base::Context::Background(), kMyIsamTablesQuery);
    if (!rows) return rows.error();
    for (const auto& row : *rows) {
      if (row.size() != 2) {
        return base::NewError(fmt::format("MyISAM table row has {} columns, not 2", row.size()));
      }
      base::LogDebug("tableSchema: {},tableName: {}", row[0], row[1]);
      if (!tables.empty()) tables += ',';
      tables += QuoteQualifiedTable(row[0], row[1]);
    }
  }
  // An empty list is kept as it is: "FLUSH TABLES " and "FLUSH TABLES  WITH READ LOCK" cover
  // every table.
  const std::string flush = fmt::format("FLUSH TABLES {}", tables);
  return LockPlan{{flush, flush, fmt::format("FLUSH TABLES {} WITH READ LOCK", tables)},
                  "UNLOCK TABLES"};
}

Error HoldDatabaseFreeze(const base::ContextPtr& ctx, FreezeConnection& conn, const LockPlan& plan,
                         base::FileSystem& fs, const FreezeHold& hold) {
  for (const std::string& statement : plan.locking) {
    base::LogInfo("Executing locking query: {}", statement);
    // What is locked already stays locked until the connection closes with the process.
    if (Error err = conn.Exec(ctx, statement)) return err;
  }

  base::LogInfo("Writing freeze lock file {} with pid {}", hold.lock_file, hold.pid);
  if (Error err = WriteFreezeLockFile(fs, hold.lock_file, hold.pid)) return err;

  base::LogDebug("Sleeping for {} seconds", hold.snapshot_timeout_sec);
  const std::int64_t seconds =
      std::clamp<std::int64_t>(hold.snapshot_timeout_sec, 0, kMaxHoldSeconds);
  const bool released = seconds > 0 && ctx->WaitFor(std::chrono::seconds(seconds));
  if (released) {
    base::LogInfo("Received a signal, proceeding to unlock");
  } else {
    base::LogWarn("Timer expired after {} seconds, proceeding to unlock",
                  hold.snapshot_timeout_sec);
  }

  base::LogInfo("Executing unlocking query: {}", plan.unlocking);
  if (Error err = conn.Exec(base::Context::Background(), plan.unlocking)) {
    base::LogWarn("Failed to execute unlocking query: {}, error: {}", plan.unlocking,
                  err.Message());
  }
  if (!released) {
    // The snapshot window may have outlasted the hold; thaw must learn of it. Written before the
    // lock file goes, so a thaw that races with the expiry still finds it.
    const std::string marker = ExpiredMarkerPath(hold.lock_file);
    if (Error err = WriteFreezeLockFile(fs, marker, hold.pid)) {
      base::LogWarn("Failed to write freeze expiry marker {}: {}", marker, err.Message());
    }
  }
  if (Error err = fs.Remove(hold.lock_file)) {
    base::LogWarn("Failed to remove freeze lock file {}: {}", hold.lock_file, err.Message());
  }
  base::LogInfo("Lock file {} is removed. The freeze process is completed successfully.",
                hold.lock_file);
  return Error();
}

}  // namespace agent::core
