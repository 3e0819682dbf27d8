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

// What the restore needs of the backup's databases, from its request and the metadata: the
// isolated data directory shows the server only these.
struct RequiredDatabases {
  std::vector<std::string> required;   // the backup databases the restore reads
  std::vector<std::string> customers;  // every database of the restored customers
};

using AttachDirFn =
    std::function<base::Error(const std::string& source, const std::string& target)>;
using DetachDirFn = std::function<base::Error(const std::string& path)>;
using CleanupFn = std::function<base::Error()>;
// Detaches the mount at `path` with every mount below it in one call.
using DetachTreeFn = std::function<base::Error(const std::string& path)>;
// Mounts an empty in-memory file system on the directory `path`, its root owned by `owner`.
using MountScratchFn =
    std::function<base::Error(const std::string& path, std::pair<uid_t, gid_t> owner)>;

// Builds the isolated directory `isolated_dir` for the data directory `data_dir` (both as the
// server sees them, below `root`) and returns its teardown. A failure after the first bind tears
// down what was attached before returning. With `detach_tree` the directory is first bound on
// itself, so that the teardown detaches every bind in one call (each unmount call waits for the
// kernel's grace period); should that fail, the binds are detached one by one. With
// `mount_scratch` the directory gets an in-memory file system instead of the bind on itself: the
// directories the binds need are then made and removed in memory, not on the backup's disk,
// where each removal can wait for the device.
base::Result<CleanupFn> BuildIsolatedDataDir(
    base::FileSystem& fs, const std::string& root, const std::string& data_dir,
    const std::string& isolated_dir, const std::vector<std::string>& required,
    const std::vector<std::string>& customers, std::pair<uid_t, gid_t> owner,
    const AttachDirFn& attach, const DetachDirFn& detach, const DetachTreeFn& detach_tree = {},
    const MountScratchFn& mount_scratch = {});

// The bind operations of the real directory, one system call each and no program started: a
// restore binds thousands of schema directories. UnbindDir leaves a path that is no mount point
// (or is missing) as it is.
base::Error BindDir(const std::string& source, const std::string& target);
base::Error UnbindDir(const std::string& path);
// A lazy detach: a process that still holds a file open keeps it, but nothing stays reachable
// through the tree, so the directory below can go. Fails when `path` is no mount point.
base::Error DetachTree(const std::string& path);
// A tmpfs on `path` (mode 0750), mounted with one system call.
base::Error MountScratchFs(const std::string& path, std::pair<uid_t, gid_t> owner);

// Fails unless "mysql" is among the schema directories.
base::Error RequireSystemSchema(const std::set<std::string>& dirs, const std::string& data_dir);

// Detaches `mounts` (deepest first) and removes `path`.
base::Error SweepIsolatedDir(base::FileSystem& fs, const std::string& path,
                             std::vector<restoreenv::ProcMount> mounts, const DetachDirFn& detach);

// In the mode "use_required_dbs" with required databases: builds the directory below the
// restore's MysqlTmpDir, hands the teardown to the handle and returns the directory; else "".
base::Result<std::string> PrepareIsolatedDataDir(core::DbConfig& db,
                                                 const restoreenv::RestoreConfigBase& config,
                                                 const RequiredDatabases& needed);

// At least 2 for an isolated data directory (its missing schemas look damaged to InnoDB).
int EffectiveInnodbForceRecoveryLevel(int level, const std::string& isolated_dir);

}  // namespace agent::dbserver
