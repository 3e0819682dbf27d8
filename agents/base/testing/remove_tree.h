#pragma once
// Removes a test's directory tree as root can do safely. A failed or killed agent can leave its
// binds (the host's /dev, /proc, /sys or a host directory) mounted below the tree; a plain
// recursive removal would go through them and empty the host's /dev. Every mount at or below the
// tree is detached first, and the removal never descends into a mount that is still there.
// For tests only.

#include <sys/mount.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agents/base/file_system.h"
#include "agents/base/mount_info.h"
#include "agents/base/one_file_system.h"

namespace agent::base::testing {

inline void RemoveTestTree(const std::string& path) {
  if (path.empty() || path == "/") return;
  std::vector<std::string> below;
  OsFileSystem fs;
  if (auto mountinfo = ReadFile(fs, "/proc/self/mountinfo")) {
    for (std::string& point : ParseMountInfoTargets(*mountinfo)) {
      if (point == path || point.starts_with(path + "/")) below.push_back(std::move(point));
    }
  }
  // Deepest first; a detach takes whatever is still stacked below with it.
  std::sort(below.begin(), below.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& point : below) ::umount2(point.c_str(), MNT_DETACH);
  (void)RemoveAllOneFileSystem(path);
}

}  // namespace agent::base::testing
