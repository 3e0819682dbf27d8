#pragma once
// Removes a test's directory tree as root can do safely. A failed or killed agent can leave its
// binds (the host's /dev, /proc, /sys or a host directory) mounted below the tree; a plain
// recursive removal would go through them and empty the host's /dev. Every mount at or below the
// tree is detached first, and the removal never descends into a mount that is still there.
// For tests only.

#include <sys/mount.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agents/base/one_file_system.h"

namespace agent::base::testing {

// A mount point as /proc/self/mountinfo writes it: blanks, tabs, newlines and backslashes octal.
inline std::string UnescapeMountPoint(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

inline void RemoveTestTree(const std::string& path) {
  if (path.empty() || path == "/") return;
  std::vector<std::string> below;
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string field, point;
    for (int i = 0; i < 5 && fields >> field; ++i) point = field;
    point = UnescapeMountPoint(point);
    if (point == path || point.starts_with(path + "/")) below.push_back(point);
  }
  // Deepest first; a detach takes whatever is still stacked below with it.
  std::sort(below.begin(), below.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& point : below) ::umount2(point.c_str(), MNT_DETACH);
  (void)RemoveAllOneFileSystem(path);
}

}  // namespace agent::base::testing
