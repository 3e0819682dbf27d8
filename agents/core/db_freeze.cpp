/*
 * Freezes a database over one connection taken from the handle's pool. FreezeDatabase chooses the
 * locking scheme, has the lock plan built for it and hands both connection and plan to
 * HoldDatabaseFreeze, which blocks until the hold ends. SqlFreezeConnection adapts that connection
 * to the interface both steps use.
 */
#include "agents/core/db_freeze.h"

#include <unistd.h>

#include "agents/core/config_records.h"
#include "agents/core/db.h"
#include "agents/core/shared_tables.h"
#include "agents/core/sql.h"

namespace agent::core {

using base::Error;
using base::Result;

Error SqlFreezeConnection::Exec(const base::ContextPtr& ctx, const std::string& sql) {
  return conn_.Exec(ctx, sql).error();
}

Result<std::vector<std::vector<std::string>>> SqlFreezeConnection::QueryText(
    const base::ContextPtr& ctx, const std::string& sql) {
  auto rows = conn_.Query(ctx, sql);
  if (!rows) return rows.error();
  std::vector<std::vector<std::string>> out;
  Error err;
  // The first Scan failure ends the loop; the rows gathered so far are then dropped and only the
  // error is returned.
  while (!err && (*rows)->Next()) {
    std::vector<std::string> row;
    err = (*rows)->Scan(row);
    out.push_back(std::move(row));
  }
  CloseRows(**rows);
  if (err) return err;
  return out;
}

Result<bool> UsesBackupStage(DB& db) {
  auto supported = db.SupportedDbVersion(BackupStageVersions());
  if (!supported) return supported.error();
  return *supported && db.CheckDialect(DialectMariaDB);
}

Error FreezeDatabase(DB& db, const base::ContextPtr& ctx, const FreezeConfigBase& config,
                     base::FileSystem& fs) {
  auto pool = db.Handler();
  if (!pool) return pool.error();
  auto backup_stage = UsesBackupStage(db);
  if (!backup_stage) return backup_stage.error();
  // Locks belong to the session that took them, so locking and unlocking must run on this same
  // connection.
  auto conn = (*pool)->Conn(ctx);
  if (!conn) return conn.error();
  SqlFreezeConnection pinned(**conn);
  auto plan = BuildLockPlan(pinned, *backup_stage, config.OnlyMyISAM);
  if (!plan) return plan.error();
  const FreezeHold hold{config.FreezeLockFile, config.SnapTimeout, ::getpid()};
  return HoldDatabaseFreeze(ctx, pinned, *plan, fs, hold);
}

}  // namespace agent::core
