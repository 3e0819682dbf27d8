#pragma once
// The databases of a backup-root fixture, made by a real MariaDB server on the fixture's data
// directory and left behind as a backup would hold them: every engine the recovery routes tell
// apart, FULLTEXT, views (one broken), triggers, an event and names with "-". The files belong to
// the host's mysql user, which the chrooted private server runs as.

#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/dbserver/testing/backup_root.h"

namespace agent::dbserver::testing {

inline constexpr char kShopDb[] = "shop";
inline constexpr char kDashDb[] = "shop-2";

// How the filling server ends: shut down cleanly, or killed so the next start recovers.
enum class ServerEnd { kClean, kCrash };

struct FixtureTable {
  std::string db;
  std::string table;
  std::string engine;
};

// The base tables of the fixture with their engines.
const std::vector<FixtureTable>& FixtureTables();

// Fills the fixture's data directory (then runs `extra_sql`, one statement each); the fixture
// must be empty there.
base::Error FillBackupDataDir(const BackupRoot& root, ServerEnd end,
                              const std::vector<std::string>& extra_sql = {});

}  // namespace agent::dbserver::testing
