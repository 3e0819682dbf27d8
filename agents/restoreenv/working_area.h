#pragma once
// The restore working area: a private directory per restore inside the mounted backup, a shared
// directory bound into the backup at its own path (so one path text serves tools inside and
// outside the backup), and the host's /dev, /proc and /sys bound below the mount point; and its
// clean-up. Every mount is made, looked for and undone in the restore's own mount namespace
// (EnterPrivateMountNamespace): another restore's binds on the same backup live in its
// namespace and are never touched. Mounts go through the mount tools of the process-running seam;
// the shared directories live in a world-writable temporary directory, so they are used only as
// real root-owned directories, and nothing is ever removed through a mount. Single-threaded.

#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/restoreenv/restore_config.h"

namespace agent::restoreenv {

// One line of /proc/mounts, both fields as the file writes them (octal escapes not decoded).
struct ProcMount {
  std::string Device;
  std::string MountPoint;
};

// Creates the working area and its four bind mounts (the shared directory, /dev, /proc, /sys).
// Nothing done before a failing step is undone.
base::Error SetupRestoreDirectories(base::FileSystem& fs, const RestoreConfigBase& config);

// After every task of the restore has ended: unbinds the shared directory from the backup until
// no mount is left there, removes its mount target unless `others_live` (removing a directory
// detaches what other namespaces have mounted on it), removes this restore's `restore_dir` on the
// host and unbinds the system directories. A failed unmount leaves everything in place. The
// host's SharedDir and CacheTmpPath stay.
base::Error RestoreCleanUp(base::FileSystem& fs, const std::string& mount_point,
                           const std::string& shared_dir, const std::string& restore_dir,
                           bool others_live = false);

// The mounts of /proc/mounts (read through `fs`) at `prefix` or below it, in file order.
base::Result<std::vector<ProcMount>> FindMountsByPrefix(base::FileSystem& fs,
                                                        const std::string& prefix);

// Unmounts `path` until it is no mount point any more (stacked mounts). A missing path is no
// error.
base::Error UnmountUntilGone(const std::string& path);

}  // namespace agent::restoreenv
