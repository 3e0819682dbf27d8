#pragma once
// The database freeze protocol, run inside the freeze child: lock the server with the plan that
// suits it, announce the hold with the lock file, wait for a release request (the context) or
// the snapshot time-out, unlock and remove the lock file. Every statement of one freeze runs on
// one pinned connection, because the lock belongs to the session that took it. The hold is
// watched: a session the server ends, a parent that never confirms, an unlock that fails all end
// it differently from a release request, and whatever ended before the request leaves the
// expiry marker, so that thaw never reports a broken hold as consistent.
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
  // Empty while the idle session lives; the reason once the server has ended it (killed, timed
  // out, gone). Does not block.
  virtual base::Error Lost() = 0;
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

class FreezeParentLink;

struct FreezeHold {
  std::string lock_file;                  // "freeze_mysql.lock" in the work directory
  std::int64_t snapshot_timeout_sec = 0;  // the longest hold; 0 or less releases at once
  pid_t pid = 0;                          // written into the lock file
  // The parent's confirmation (freeze_parent_link.h), or nullptr when no parent waits. With a
  // link, `ctx` must be (a descendant of) the link's context.
  const FreezeParentLink* parent = nullptr;
  std::string hold_id;  // written into the lock file and the expiry marker; empty: none
};

// How often the hold looks at its connection.
inline constexpr std::chrono::milliseconds kHoldWatchInterval{50};

// Runs the plan's locking statements under `ctx`, writes the lock file and holds until `ctx`
// ends, the time-out fires or the server ends the session; then unlocks (under a fresh context)
// and removes the lock file. A hold that ended other than on a release request, or whose unlock
// failed, leaves the expiry marker (freeze_lock_file.h) for thaw to find. Fails before the hold
// began, or with kFreezeParentGone when the parent went away before confirming it.
base::Error HoldDatabaseFreeze(const base::ContextPtr& ctx, FreezeConnection& conn,
                               const LockPlan& plan, base::FileSystem& fs, const FreezeHold& hold);

}  // namespace agent::core
