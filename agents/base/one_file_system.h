#pragma once
// Working directories under a world-writable temporary directory and their removal, done so that
// neither a planted link nor a mount can turn them against the host:
// - MakeOrAcceptRootDir makes a directory, or accepts one, only when it is a real directory
//   (checked without following links) owned by root;
// - IsMountPoint tells a mount target from a plain directory, bind mounts of the same file system
//   included (the mount id is compared, not only the device);
// - RemoveAllOneFileSystem removes a tree without ever descending into another mount.
// Paths are operating-system paths. Stateless; thread-safe.

#include <sys/types.h>

#include <string>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"

namespace agent::base {

// The directory is missing: creates it with its missing parents, then sets exactly `mode`
// (true). It exists: accepts it as it is (false). Either way it must then be a real directory
// owned by uid 0, or the call fails without having changed anything through it.
Result<bool> MakeOrAcceptRootDir(FileSystem& fs, const std::string& path, mode_t mode);

// Fails unless `path` (not followed when a link) is a directory owned by uid 0.
Error CheckRootDir(FileSystem& fs, const std::string& path);

// True when `path` is the root of a mount: its device or mount id differs from its parent's.
Result<bool> IsMountPoint(const std::string& path);

// Removes `path` and everything below it. A missing path is no error; a path that is itself a
// mount point is refused. Directories below that belong to another mount are left in place, each
// reported; the rest is still removed. Links are removed, never followed.
Error RemoveAllOneFileSystem(const std::string& path);

}  // namespace agent::base
