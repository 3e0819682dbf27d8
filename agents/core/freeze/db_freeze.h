#pragma once
// The freeze protocol on a database handle: the plan for the handle's server and the hold, all
// on one connection pinned from the handle's pool for the whole freeze (the lock belongs to the
// session that took it). Runs in the freeze child; not thread-safe.

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/freeze/database_freeze.h"

namespace agent::core {

class DB;
class SqlConn;
struct FreezeConfigBase;

// A FreezeConnection over one pinned connection of a pool.
class SqlFreezeConnection final : public FreezeConnection {
 public:
  explicit SqlFreezeConnection(SqlConn& conn) : conn_(conn) {}
  base::Error Exec(const base::ContextPtr& ctx, const std::string& sql) override;
  base::Result<std::vector<std::vector<std::string>>> QueryText(const base::ContextPtr& ctx,
                                                                const std::string& sql) override;
  base::Error Lost() override;

 private:
  SqlConn& conn_;
};

// Whether the handle's server takes the BACKUP STAGE plan: MariaDB ">=10.4.1".
base::Result<bool> UsesBackupStage(DB& db);

// Locks the handle's server, writes the lock file (`FreezeLockFile`, with this process's pid),
// holds until `ctx` ends or `SnapTimeout` seconds pass, then unlocks and removes the file.
// Fails only before the hold began (or as HoldDatabaseFreeze with a parent link); `ctx` is the
// release request.
base::Error FreezeDatabase(DB& db, const base::ContextPtr& ctx, const FreezeConfigBase& config,
                           base::FileSystem& fs, const FreezeParentLink* parent = nullptr);

// The statement that keeps the freeze session open for a hold of `hold_sec` seconds and a
// margin, whatever the server's idle time-outs (wait_timeout) say.
std::string KeepSessionOpenStatement(std::int64_t hold_sec);

}  // namespace agent::core
