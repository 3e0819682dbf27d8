#pragma once
// The outer freeze road shared by both agents: passes of metadata collection and freeze
// attempts (each pass collects afresh), and the work of the freeze child itself. The panel
// integration passes its collector, event codes and server-information callback.
// What it decides: a collection that runs out of time is worth another pass, since the next one
// may be quicker and the snapshot is useless without metadata; any other collection failure ends
// the run at once, since repeating it would fail the same way. A failed freeze attempt is retried
// after a fresh collection, so the archive always describes the server the hold froze. The archive
// is collected beside its place and moved in (with its owner file when the freeze has a hold id)
// only once this run holds, or after the collection when it does not freeze the database: while
// another run's hold lasts, the archive in place is that run's.

#include <chrono>
#include <cstdint>
#include <functional>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/core/config/config_records.h"
#include "agents/core/db/db.h"
#include "agents/core/freeze/freeze_child.h"

namespace agent::core {

using MetadataCollector = std::function<base::Error()>;

// Every outside tool and every statement of a freeze gets no longer than the freeze waits for
// its lock (at least a second), so nothing the freeze calls can outlast it.
std::chrono::seconds FreezeCallTimeLimit(const FreezeConfigBase& config);

// The attempt settings of a freeze record.
FreezeChildSettings FreezeChildSettingsFrom(const FreezeConfigBase& config);

// Passes 0 to FreezeAttempts: collect inside "backup"/"backup_metadata" (a deadline-exceeded
// failure is logged and the next pass starts; any other ends the loop with "metadata collection
// has failed: %w", with a hint when the database server cannot be reached), then, when FreezeMysql
// is set, one freeze attempt inside "backup"/"backup_database_freeze". Fails with "freeze
// terminated due to number of attempts exceeded, check logs above for the reason" when no pass
// succeeds. `ctx` ending (SIGINT, SIGTERM) ends the loop at once with "freeze interrupted: ...".
base::Error CollectAndFreezeLoop(const base::ContextPtr& ctx, base::FileSystem& fs,
                                 const MetadataCollector& collector, FreezeConfigBase& config,
                                 std::int64_t metadata_code, std::int64_t freeze_code);

// The whole work of the freeze child: completes the settings (no event logger: the child writes
// no events), opens the live server's handle and runs the freeze with `ctx` (cancelled by
// SIGINT and SIGTERM) as the release request. The handle is closed on every path.
base::Error FreezeDBOnly(const base::ContextPtr& ctx, base::FileSystem& fs,
                         FreezeConfigBase& config, const ServerInfoCallback& server_info);

}  // namespace agent::core
