#pragma once
// What a copy into a destination wrote, on disk: rsync leaves it in the page cache, where a power
// cut could still take it from a restore reported done. As the tree copy does: each file system
// the copy may have written to, the destination's own and each one mounted below it, is flushed
// once (syncfs); a copy of requested files some of which its caller syncs itself (a database
// server importing a tablespace rewrites and syncs it) syncs each other one and the directories
// that hold them instead, which writes nothing twice.

#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/fscopy/parameters.h"

namespace agent::restoreenv::internal {

// The mount points strictly below `dir` in a mountinfo text, in its order.
std::vector<std::string> MountsBelow(std::string_view mountinfo, const std::string& dir);
// The same in this process's mount namespace now; an error when its mountinfo cannot be read.
base::Result<std::vector<std::string>> MountsBelowNow(const std::string& dir);

// Flushes the file systems of `destination` and of the mounts below it; a missing destination,
// which no copy wrote to, has none. A mount point gone from view (a later mount hides it), which
// no copy reaches, is passed over.
base::Error FlushDestinationFileSystems(const std::string& destination);

// Makes what a copy of `params` wrote durable. Per file (through `fs`) when `params` names files
// left unsynced and requests only files; else FlushDestinationFileSystems.
base::Error FlushCopies(base::FileSystem& fs, const fscopy::Parameters& params);

}  // namespace agent::restoreenv::internal
