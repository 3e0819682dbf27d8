#pragma once
// Small file-system helpers shared by the agent core's steps. All go through the FileSystem
// handle, so tests can root them in a temporary directory.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"

namespace agent::core {

// Owner of a directory: user id and group id.
using Owner = std::pair<uid_t, gid_t>;

// Removes `path`; a failure is only logged.
void RemoveFile(base::FileSystem& fs, const std::string& path);

// Creates `path` with its missing parents at exactly `mode` (the umask does not narrow it);
// true when it was created now, false when something already existed there.
base::Result<bool> CreateIfMissing(base::FileSystem& fs, const std::string& path, mode_t mode);

// CreateIfMissing; a directory created now also gets `owner` when given. An existing one keeps
// its mode and owner.
base::Error CreateIfMissingWithPermsAndOwner(base::FileSystem& fs, const std::string& path,
                                             mode_t mode, std::optional<Owner> owner);

// Closes `file` when there is one; a failure is only logged.
void CloseFile(base::File* file);

// The path at the end of the chain of symbolic links starting at `path` (relative targets taken
// beside the link); "" when a path along the way cannot be looked up. A chain longer than
// kMaxSymlinkHops fails, so a loop ends.
inline constexpr int kMaxSymlinkHops = 255;
base::Result<std::string> ResolveSymlink(base::FileSystem& fs, const std::string& path);

}  // namespace agent::core
