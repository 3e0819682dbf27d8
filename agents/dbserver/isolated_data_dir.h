#pragma once
// The isolated data directory: in the starting mode "use_required_dbs" the private server runs on
// a directory inside the mounted backup that shows it only what it needs. The backup's system
// schemas and every schema directory that is no customer database are bind-mounted into it, the
// required customer databases too, the others are left out, and the files at the top of the data
// directory are symbolic links to the backup's. Nothing is copied. Taking it down detaches the
// binds and removes the directory without ever leaving its own file system, and not at all while
// a bind could not be detached. Single-threaded.

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/restoreenv/restore_config.h"
#include "agents/restoreenv/working_area.h"

namespace agent::core {
class DbConfig;
}

namespace agent::dbserver {

inline constexpr char kIsolatedDirName[] = "isolated_datadir";

using AttachDirFn =
    std::function<base::Error(const std::string& source, const std::string& target)>;
using DetachDirFn = std::function<base::Error(const std::string& path)>;
using CleanupFn = std::function<base::Error()>;

// Builds the isolated directory `isolated_dir` for the data directory `data_dir` (both as the
// server sees them, below `root`) and returns its teardown. A failure after the first bind tears
// down what was attached before returning.
base::Result<CleanupFn> BuildIsolatedDataDir(base::FileSystem& fs, const std::string& root,
                                             const std::string& data_dir,
                                             const std::string& isolated_dir,
                                             const std::vector<std::string>& required,
                                             const std::vector<std::string>& customers,
                                             std::pair<uid_t, gid_t> owner,
                                             const AttachDirFn& attach, const DetachDirFn& detach);

// Fails unless "mysql" is among the schema directories.
base::Error RequireSystemSchema(const std::set<std::string>& dirs, const std::string& data_dir);

// Detaches `mounts` (deepest first) and removes `path`.
base::Error SweepIsolatedDir(base::FileSystem& fs, const std::string& path,
                             std::vector<restoreenv::ProcMount> mounts, const DetachDirFn& detach);

// In the mode "use_required_dbs" with required databases: builds the directory below the
// restore's MysqlTmpDir, sets `IsolatedDataDir` and hands the teardown to the handle.
base::Error PrepareIsolatedDataDir(core::DbConfig& db, restoreenv::RestoreConfigBase& config);

// At least 2 for an isolated data directory (its missing schemas look damaged to InnoDB).
int EffectiveInnodbForceRecoveryLevel(int level, const std::string& isolated_dir);

}  // namespace agent::dbserver
