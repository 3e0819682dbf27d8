#pragma once
// Mount-point files: at freeze time every real file system of the host gets a file ".mp" at the
// root of its shallowest mount point, listing all places where it is mounted (shallowest first,
// "\n" between, none after the last). Nothing here fails the caller: problems are logged.
// A ".mp" file is read only when it is root's own regular file, and is only ever replaced whole
// by a new file of root's renamed over it (base/safe_file.h), so nothing planted at the path or
// above it can redirect the write. Single-threaded.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/file_system.h"

namespace agent::restoreenv {

inline constexpr char kMpFileName[] = ".mp";
inline constexpr char kDefaultMountLocation[] = "/mnt/Velmora";

// Mount points by source device.
using MountsBySource = std::map<std::string, std::set<std::string>>;

// Runs findmnt and writes or refreshes the ".mp" file of each file system found, leaving out the
// system places, the mount location ("/mnt/Velmora" when empty) and the cagefs skeleton.
void HandleMountPoints(base::FileSystem& fs, const std::string& mount_location);

// The mount points of findmnt's "SOURCE TARGET MAJ:MIN" lines, minus subdirectory mounts, loop
// devices, targets under `skipped_prefixes` and targets that are not directories.
MountsBySource ParseMounts(base::FileSystem& fs, std::string_view findmnt_output,
                           const std::vector<std::string>& skipped_prefixes);

// Shallowest first; equal depths in byte order.
std::vector<std::string> SortMountPoints(const std::set<std::string>& mount_points);

// Writes each source's ".mp" file where its content differs from the mount points found.
void PlaceMpFiles(base::FileSystem& fs, const MountsBySource& mounts);

// Replaces `path` with a regular file holding `content` (mode 0600, synced).
void WriteAndSyncMpFile(base::FileSystem& fs, const std::string& path, std::string_view content);

}  // namespace agent::restoreenv
