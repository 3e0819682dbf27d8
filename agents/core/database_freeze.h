#pragma once
// The database freeze protocol, run inside the freeze child: lock the server with the plan that
// suits it, announce the hold with the lock file, wait for a release request (the context) or
// the snapshot time-out, unlock and remove the lock file. Every statement of one freeze runs on
// one pinned connection, because the lock belongs to the session that took it.
// Not thread-safe; one freeze per connection.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"

namespace agent::core {

// One server session, pinned for the whole freeze.
class FreezeConnection {
 public:
  virtual ~FreezeConnection() = default;
  // Runs a statement; a context that ends makes a running statement fail.
  virtual base::Error Exec(const base::ContextPtr& ctx, const std::string& sql) = 0;
  // Runs a query whose columns are read as text.
  virtual base::Result<std::vector<std::vector<std::string>>> QueryText(const base::ContextPtr& ctx,
                                                                        const std::string& sql) = 0;
};

struct LockPlan {
  std::vector<std::string> locking;  // in order
  std::string unlocking;
};

inline constexpr char kMyIsamTablesQuery[] =
    "SELECT TABLE_SCHEMA, TABLE_NAME\nFROM information_schema.TABLES\nWHERE ENGINE='MyISAM'\nAND "
    "TABLE_SCHEMA NOT IN('mysql', 'information_schema', 'performance_schema');";

// `schema`.`table` with backticks inside either name doubled.
std::string QuoteQualifiedTable(const std::string& schema, const std::string& table);

// The BACKUP STAGE plan when `backup_stage` (MariaDB >= 10.4.1), else the FLUSH TABLES plan over
// the MyISAM tables (only with `only_myisam`; an empty list locks all tables).
base::Result<LockPlan> BuildLockPlan(FreezeConnection& conn, bool backup_stage, bool only_myisam);

struct FreezeHold {
  std::string lock_file;                  // "freeze_mysql.lock" in the work directory
  std::int64_t snapshot_timeout_sec = 0;  // the longest hold; 0 or less releases at once
  pid_t pid = 0;                          // written into the lock file
};

// Runs the plan's locking statements under `ctx`, writes the lock file and holds until `ctx`
// ends or the time-out fires; then unlocks (under a fresh context) and removes the lock file.
// A hold that ran out leaves the expiry marker (freeze_lock_file.h) for thaw to find. Fails only
// before the hold began.
base::Error HoldDatabaseFreeze(const base::ContextPtr& ctx, FreezeConnection& conn,
                               const LockPlan& plan, base::FileSystem& fs, const FreezeHold& hold);

}  // namespace agent::core
