#include "agents/core/freeze/database_freeze.h"

#include <fmt/format.h>

#include <algorithm>

#include "agents/base/log.h"
#include "agents/core/db/sql.h"
#include "agents/core/freeze/freeze_lock_file.h"
#include "agents/core/freeze/freeze_parent_link.h"

namespace agent::core {

using base::Error;
using base::Result;

namespace {

// Longer holds are cut here so the deadline arithmetic cannot overflow (about 292 years).
constexpr std::int64_t kMaxHoldSeconds = std::int64_t{9'223'372'036};

}  // namespace

std::string QuoteQualifiedTable(const std::string& schema, const std::string& table) {
  return QuoteIdentifier(schema) + "." + QuoteIdentifier(table);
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

namespace {

enum class HoldEnd { kReleased, kTimedOut, kSessionLost, kParentGone };

struct HoldOutcome {
  HoldEnd end;
  Error cause;  // why the session was lost
};

// Waits for whichever ends the hold first. A release request is the context ending; the
// parent's going away unconfirmed ends the same context with its own cause.
HoldOutcome WaitForHoldEnd(const base::ContextPtr& ctx, FreezeConnection& conn,
                           const FreezeHold& hold) {
  const std::int64_t seconds =
      std::clamp<std::int64_t>(hold.snapshot_timeout_sec, 0, kMaxHoldSeconds);
  const auto deadline = base::Clock::now() + std::chrono::seconds(seconds);
  while (true) {
    if (ctx->Done()) {
      // A session lost since the last look ended the hold before the request did.
      if (Error lost = conn.Lost()) return {HoldEnd::kSessionLost, lost};
      const bool unconfirmed = hold.parent != nullptr && !hold.parent->Confirmed();
      if (unconfirmed && base::Is(ctx->Err(), kFreezeParentGone)) return {HoldEnd::kParentGone, {}};
      return {HoldEnd::kReleased, {}};
    }
    const auto now = base::Clock::now();
    if (now >= deadline) return {HoldEnd::kTimedOut, {}};
    if (Error lost = conn.Lost()) return {HoldEnd::kSessionLost, lost};
    ctx->WaitFor(std::min<base::Clock::duration>(kHoldWatchInterval, deadline - now));
  }
}

}  // namespace

Error HoldDatabaseFreeze(const base::ContextPtr& ctx, FreezeConnection& conn, const LockPlan& plan,
                         base::FileSystem& fs, const FreezeHold& hold) {
  for (const std::string& statement : plan.locking) {
    base::LogInfo("Executing locking query: {}", statement);
    // What is locked already stays locked until the connection closes with the process.
    if (Error err = conn.Exec(ctx, statement)) return err;
  }

  base::LogInfo("Writing freeze lock file {} with pid {}", hold.lock_file, hold.pid);
  if (Error err = WriteFreezeLockFile(fs, hold.lock_file, hold.pid, hold.hold_id)) return err;

  base::LogDebug("Sleeping for {} seconds", hold.snapshot_timeout_sec);
  const HoldOutcome outcome = WaitForHoldEnd(ctx, conn, hold);
  std::string expired;  // why thaw must not report this hold as consistent; empty if it may
  switch (outcome.end) {
    case HoldEnd::kReleased:
      base::LogInfo("Received a signal, proceeding to unlock");
      break;
    case HoldEnd::kTimedOut:
      base::LogWarn("Timer expired after {} seconds, proceeding to unlock",
                    hold.snapshot_timeout_sec);
      expired = "released the database on its snapshot time-out before thaw";
      break;
    case HoldEnd::kSessionLost:
      base::LogWarn("The database session of the freeze was lost: {}", outcome.cause.Message());
      expired = "lost its database session before thaw: " + outcome.cause.Message();
      break;
    case HoldEnd::kParentGone:
      base::LogWarn("The freeze parent went away before confirming the hold, proceeding to unlock");
      break;
  }

  // A lost session holds nothing any more: there is nothing to unlock.
  if (outcome.end != HoldEnd::kSessionLost) {
    base::LogInfo("Executing unlocking query: {}", plan.unlocking);
    if (Error err = conn.Exec(base::Context::Background(), plan.unlocking)) {
      base::LogWarn("Failed to execute unlocking query: {}, error: {}", plan.unlocking,
                    err.Message());
      // The session may have ended unseen since the last look at it.
      if (outcome.end == HoldEnd::kReleased) {
        expired = "could not release the database: " + err.Message();
      }
    }
  }
  if (!expired.empty()) {
    // Written before the lock file goes, so a thaw that races with the end still finds it.
    if (Error err =
            WriteHoldExpiry(fs, hold.lock_file, HoldExpiry{hold.pid, expired, hold.hold_id})) {
      base::LogWarn("Failed to write freeze expiry marker {}: {}",
                    ExpiredMarkerPath(hold.lock_file), err.Message());
    }
  }
  if (Error err = fs.Remove(hold.lock_file)) {
    base::LogWarn("Failed to remove freeze lock file {}: {}", hold.lock_file, err.Message());
  }
  if (outcome.end == HoldEnd::kParentGone) return kFreezeParentGone;
  base::LogInfo("Lock file {} is removed. The freeze process is completed successfully.",
                hold.lock_file);
  return Error();
}

}  // namespace agent::core
