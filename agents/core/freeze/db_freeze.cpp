#include "agents/core/freeze/db_freeze.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "agents/core/config/config_records.h"
#include "agents/core/db/db.h"
#include "agents/core/db/shared_tables.h"
#include "agents/core/db/sql.h"

namespace agent::core {

using base::Error;
using base::Result;

namespace {

// The idle time-outs' largest value on Linux servers (one year).
constexpr std::int64_t kMaxSessionTimeoutSec = 31'536'000;
// Beyond the hold: the unlock and the lock file's removal follow it.
constexpr std::int64_t kSessionMarginSec = 60;

}  // namespace

Error SqlFreezeConnection::Exec(const base::ContextPtr& ctx, const std::string& sql) {
  return conn_.Exec(ctx, sql).error();
}

Result<std::vector<std::vector<std::string>>> SqlFreezeConnection::QueryText(
    const base::ContextPtr& ctx, const std::string& sql) {
  auto rows = conn_.Query(ctx, sql);
  if (!rows) return rows.error();
  std::vector<std::vector<std::string>> out;
  Error err;
  while (!err && (*rows)->Next()) {
    std::vector<std::string> row;
    err = (*rows)->Scan(row);
    out.push_back(std::move(row));
  }
  CloseRows(**rows);
  if (err) return err;
  return out;
}

Error SqlFreezeConnection::Lost() { return conn_.Lost(); }

std::string KeepSessionOpenStatement(std::int64_t hold_sec) {
  const std::int64_t seconds =
      std::clamp<std::int64_t>(hold_sec, 0, kMaxSessionTimeoutSec - kSessionMarginSec) +
      kSessionMarginSec;
  // Only ever raised: a server that waits longer already is left as it is.
  return fmt::format(
      "SET SESSION wait_timeout = GREATEST(@@SESSION.wait_timeout, {0}), "
      "net_read_timeout = GREATEST(@@SESSION.net_read_timeout, {0}), "
      "net_write_timeout = GREATEST(@@SESSION.net_write_timeout, {0})",
      seconds);
}

Result<bool> UsesBackupStage(DB& db) {
  auto supported = db.SupportedDbVersion(BackupStageVersions());
  if (!supported) return supported.error();
  return *supported && db.CheckDialect(DialectMariaDB);
}

Error FreezeDatabase(DB& db, const base::ContextPtr& ctx, const FreezeConfigBase& config,
                     base::FileSystem& fs, const FreezeParentLink* parent) {
  auto pool = db.Handler();
  if (!pool) return pool.error();
  auto backup_stage = UsesBackupStage(db);
  if (!backup_stage) return backup_stage.error();
  auto conn = (*pool)->Conn(ctx);
  if (!conn) return conn.error();
  SqlFreezeConnection pinned(**conn);
  // A hosting server that closes idle sessions after a few seconds would end the hold unseen.
  if (Error err = pinned.Exec(ctx, KeepSessionOpenStatement(config.SnapTimeout))) return err;
  auto plan = BuildLockPlan(pinned, *backup_stage, config.OnlyMyISAM);
  if (!plan) return plan.error();
  const FreezeHold hold{config.FreezeLockFile, config.SnapTimeout, ::getpid(), parent,
                        config.HoldId};
  return HoldDatabaseFreeze(ctx, pinned, *plan, fs, hold);
}

}  // namespace agent::core
