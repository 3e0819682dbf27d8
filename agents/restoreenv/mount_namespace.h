#pragma once
// Whether a path is a mount target in any mount namespace of the host, and unmounting it in every
// namespace where it is. The namespaces and their mount tables are read from /proc (each
// namespace's lowest process id, that process's mountinfo), so a check starts no program; only
// the unmounting runs nsenter or umount, through the process-running seam. When the namespaces
// cannot be listed both fall back to the agent's own namespace; a mount table that cannot be read
// counts as not mounted. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"

namespace agent::restoreenv {

bool IsMountedPartition(const std::string& path);

// Moves the calling thread, and every thread and process it starts from then on, into a mount
// namespace of its own: the mounts made there stay there and end with its last process, while
// the host's mounts and unmounts still reach it (slave propagation). Threads started before keep
// the host's namespace; they must neither mount nor start programs that do.
base::Error EnterPrivateMountNamespace();

// Unmounts `path` in each namespace where it is mounted, in the order GetMntNsPids lists them;
// the first failed umount ends the walk with its error. A path mounted nowhere is no error.
base::Error UnmountPartition(const std::string& path);

// Less-than of a sort that puts shallower paths first: fewer "/" once each path ends in "/".
bool PathDepthComparator(std::string_view a, std::string_view b);

// The steps.
// The entry of GetMntNsPids that stands for the agent's own namespace.
inline constexpr char kOwnNamespace[] = "self";
// One process id per mount namespace (the lowest in it; kOwnNamespace for the agent's own), ordered
// by namespace inode.
base::Result<std::vector<std::string>> GetMntNsPids();
// `path` is a mount target (stacked ones count once) in the namespace of `pid`.
bool IsNsMountedPartition(const std::string& path, const std::string& pid);
// `path` is a mount target in the agent's own namespace.
bool IsSystemMountedPartition(const std::string& path);
// "nsenter -t <pid> -m -r -F umount <path>": from the root of `pid`, whose mountinfo names `path`;
// "umount <path>" for the agent's own namespace.
base::Error UnmountNsPartition(const std::string& path, const std::string& pid);
// "umount <path>".
base::Error UnmountSystemPartition(const std::string& path);

// Reads the process tree below `root` instead of /proc (tests only; before any call).
void TEST_SetProcRoot(std::string root);

}  // namespace agent::restoreenv
