#pragma once
// Whether a path is a mount target in any mount namespace of the host, and unmounting it in every
// namespace where it is, by asking lsns, findmnt, nsenter and umount through the process-running
// seam. When the namespaces cannot be listed both fall back to the agent's own namespace; a
// failed findmnt counts as not mounted. Thread-safe (each call runs its own tools).

#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"

namespace agent::osutils {

bool IsMountedPartition(const std::string& path);

// Unmounts `path` in each namespace where it is mounted, in the order lsns lists them; the first
// failed umount ends the walk with its error. A path mounted nowhere is no error.
base::Error UnmountPartition(const std::string& path);

// Less-than of a sort that puts shallower paths first: fewer "/" once each path ends in "/".
bool PathDepthComparator(std::string_view a, std::string_view b);

// The steps, one tool each.
// "lsns -nr -t mnt -o pid": one process id per mount namespace.
base::Result<std::vector<std::string>> GetMntNsPids();
// "findmnt --task <pid> -o target --noheadings <path>" prints exactly the path.
bool IsNsMountedPartition(const std::string& path, const std::string& pid);
// "findmnt -o target --noheadings <path>" prints exactly the path.
bool IsSystemMountedPartition(const std::string& path);
// "nsenter -t <pid> -m -F umount <path>".
base::Error UnmountNsPartition(const std::string& path, const std::string& pid);
// "umount <path>".
base::Error UnmountSystemPartition(const std::string& path);

}  // namespace agent::osutils
