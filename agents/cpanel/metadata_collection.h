#pragma once
// The cPanel metadata collector of `freeze`: builds the metadata document (panel version,
// database server, accounts, databases of no account) and writes the metadata archive with the
// accounts' file-tree snapshots. The freeze loop runs it once per pass; every pass collects
// anew. Runs on the caller's thread, one outside tool at a time (the file-tree snapshot brings
// its own bounded pool).

#include <cstdint>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/core/db/db.h"
#include "agents/core/db/sql.h"
#include "agents/cpanel/freeze_config.h"
#include "agents/cpanel/metadata.h"

namespace agent::cpanel {

inline constexpr std::int64_t kMetadataAccountsEventCode = 5001000101;

// Collects everything and writes the archive at config.MetaOutputFile. Reads config.Database,
// config.Events, FSInfoInMeta and FSCollectionTimeoutSec.
base::Error Collect(base::FileSystem& fs, FreezeConfig& config);

// meta.DBServers = {"localhost": the server behind `db`}.
base::Error CollectDBServer(core::DB& db, Meta& meta);

// meta.UnmappedDBs = the server's databases that no account lists, system ones left out.
base::Error CollectUnmappedDBs(Meta& meta, core::SqlPool& pool);

}  // namespace agent::cpanel
