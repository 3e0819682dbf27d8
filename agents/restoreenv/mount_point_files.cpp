/*
 * Records, for each mounted source, where it is mounted: a small file in the shallowest of its
 * mount points lists them all, one per line. HandleMountPoints runs findmnt and collects the path
 * prefixes to leave out, ParseMounts groups the remaining targets by source, and PlaceMpFiles
 * compares each group with the file already there. WriteAndSyncMpFile is reached only when that
 * file is missing, unreadable or different. Failures are logged and not returned, so a caller
 * cannot tell from the call whether the files were written.
 */
#include "agents/restoreenv/mount_point_files.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>

#include "agents/base/log.h"
#include "agents/base/strings.h"
#include "agents/base/text_format.h"
#include "agents/core/files/file_helpers.h"
#include "agents/exec/backend.h"
#include "agents/exec/cmd.h"
#include "agents/exec/run.h"
#include "agents/restoreenv/mount_namespace.h"

namespace agent::restoreenv {

using base::Error;

namespace {

// Given to findmnt as one comma-separated argument together with -i, which inverts the match:
// these types are left out of the listing.
constexpr char kPseudoFsTypes[] =
    "sysfs,cgroup,cgroup2,proc,devtmpfs,devpts,pstore,debugfs,hugetlbfs,mqueue,configfs,tmpfs,"
    "securityfs,selinuxfs,efivarfs,rpc_pipefs,autofs,binfmt_misc,bpf,tracefs,fusectl,ramfs";
constexpr const char* kSystemMountPrefixes[] = {"/sys", "/proc", "/dev", "/run", "/home/virtfs"};
constexpr char kCagefsSkeleton[] = "/usr/share/cagefs-skeleton";
constexpr std::size_t kMaxLineBytes = 64 * 1024;
constexpr mode_t kMpFileMode = 0600;

// MAJ:MIN of a loop device: major number 7.
bool IsLoopDevice(std::string_view maj_min) {
  // The colon must directly follow the 7, so "7:0" matches and "70:1" does not. The size check
  // comes first because index 2 is read last.
  return maj_min.size() > 2 && maj_min.substr(0, 2) == "7:" &&
         std::isdigit(static_cast<unsigned char>(maj_min[2]));
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  return fmt::format("{}", fmt::join(items, sep));
}

// Keeps the root from yielding a double slash: "/" and "x" give "/x", while "/mnt" and "x" give
// "/mnt/x".
std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// The lines of an existing ".mp" file, trimmed, empty ones dropped. Fails for anything but a
// regular file of root's reached without a planted link; the caller then replaces it.
base::Result<std::vector<std::string>> ReadMpFile(base::FileSystem& fs, const std::string& path) {
  auto file = fs.OpenOwnFile(path);
  if (!file) return file.error();
  auto content = base::ReadToEnd(**file);
  // Closed before the read result is examined, so a failed read releases the file too.
  core::CloseFile(file->get());
  if (!content) return content.error();
  std::vector<std::string> lines;
  for (const std::string_view raw : base::Lines(*content)) {
    const std::string_view line = base::TrimSpace(raw);
    if (!line.empty()) lines.emplace_back(line);
  }
  return lines;
}

}  // namespace

std::vector<std::string> SortMountPoints(const std::set<std::string>& mount_points) {
  std::vector<std::string> sorted(mount_points.begin(), mount_points.end());
  // The set iterates in text order and the stable sort keeps that order among equal depths, so the
  // same mounts produce the same list on each run: "/a/b", "/b", "/c" becomes "/b", "/c", "/a/b".
  std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    return PathDepthComparator(a, b);
  });
  return sorted;
}

MountsBySource ParseMounts(base::FileSystem& fs, std::string_view output,
                           const std::vector<std::string>& skipped_prefixes) {
  MountsBySource mounts;
  for (const std::string_view line : base::Lines(output)) {
    if (line.size() > kMaxLineBytes) {
      base::LogWarn("Unexpected output format from findmnt: line longer than {} bytes",
                    kMaxLineBytes);
      // Ends the parsing but keeps the mounts gathered so far. A line of exactly 65536 bytes is
      // still accepted.
      break;
    }
    const auto fields = base::Fields(line);
    // A space inside a path would add a fourth field; such a line is passed over, as its columns
    // can no longer be told apart.
    if (fields.size() != 3) {
      base::LogWarn("Unexpected output format from findmnt: {}", line);
      continue;
    }
    const std::string source(fields[0]);
    const std::string target(fields[1]);
    // findmnt writes a mount of a subdirectory or subvolume as "/dev/sda1[/sub]", so a bracket
    // marks a source that is not the root of its file system.
    if (source.find_first_of("[]") != std::string::npos) {
      base::LogInfo("Skipping mount point with non-root source: {}", source);
      continue;
    }
    const bool skipped = std::any_of(skipped_prefixes.begin(), skipped_prefixes.end(),
                                     [&](const std::string& p) { return target.starts_with(p); });
    if (IsLoopDevice(fields[2]) || skipped) {
      base::LogDebug("Skipping {}", target);
      continue;
    }
    // A bind mount may sit on a regular file, which cannot hold the list. A target that cannot be
    // examined is dropped without a log line.
    auto info = fs.Stat(target);
    if (!info || !info->IsDir()) continue;
    // The set folds stacked mounts of one source on the same target into a single entry.
    mounts[source].insert(target);
  }
  return mounts;
}

void WriteAndSyncMpFile(base::FileSystem& fs, const std::string& path, std::string_view content) {
  // A new file of root's renamed over the path: whatever stood there is replaced, never written
  // through, and a failed write leaves it as it was.
  auto opened = fs.CreateReplacement(path, kMpFileMode);
  if (!opened) {
    base::LogWarn("Cannot open .mp file {}: {}", path, opened.error().Message());
    return;
  }
  std::unique_ptr<base::ReplacementFile> file = std::move(*opened);
  const Error write_err = file->Write(content);
  if (write_err) {
    base::LogWarn("Cannot write .mp with {} : {}", content, write_err.Message());
  } else {
    base::LogDebug("'{}' has been written to '{}'", content, path);
  }
  // Tried even after a failed write, so both errors reach the log; the check below then stops the
  // commit if either failed.
  const Error sync_err = file->Sync();
  if (sync_err) {
    base::LogWarn("{}", sync_err.Message());
  } else {
    base::LogDebug("'{}' has been synced", path);
  }
  core::CloseFile(file.get());
  if (write_err || sync_err) return;
  // The rename comes after the sync, so that a crash does not leave the path naming a file whose
  // data never reached the disk.
  if (Error err = file->Commit()) {
    base::LogWarn("Cannot replace .mp file {}: {}", path, err.Message());
  }
}

void PlaceMpFiles(base::FileSystem& fs, const MountsBySource& mounts) {
  for (const auto& [source, mount_points] : mounts) {
    if (mount_points.empty()) {
      base::LogDebug("No mount points found for source {}", source);
      continue;
    }
    base::LogDebug("Processing source {} with mount points: {}", source,
                   base::FormatList(mount_points));
    const std::vector<std::string> sorted = SortMountPoints(mount_points);
    // The sort puts the shallowest path first: a source on "/mnt/b" and "/mnt/b/home" gets one
    // file, in "/mnt/b", listing both.
    const std::string mp_file = JoinPath(sorted.front(), kMpFileName);
    base::LogDebug("Processing mount point {}, .mp file {}", sorted.front(), mp_file);
    const std::string content = Join(sorted, "\n");

    // Lstat does not follow a link, so even a dangling one counts as existing and goes on to
    // ReadMpFile instead of being taken for a missing file.
    auto existing = fs.Lstat(mp_file);
    if (!existing) {
      if (!base::Is(existing.error(), base::kNotExist)) {
        base::LogWarn("Cannot stat .mp file {}: {}", mp_file, existing.error().Message());
        return;
      }
      base::LogDebug("Creating .mp file {} with mount points {}", mp_file, Join(sorted, ", "));
      WriteAndSyncMpFile(fs, mp_file, content);
      continue;
    }
    auto lines = ReadMpFile(fs, mp_file);
    if (!lines) {
      WriteAndSyncMpFile(fs, mp_file, content);
      continue;
    }
    // Sorted by depth only, so stored lines in another depth order still match and cause no write.
    // Paths of equal depth keep their stored order: "/c", "/b" differs from the wanted "/b", "/c"
    // and is rewritten.
    std::stable_sort(lines->begin(), lines->end(), [](const std::string& a, const std::string& b) {
      return PathDepthComparator(a, b);
    });
    if (*lines == sorted) continue;
    base::LogDebug("Updating .mp file {} with mount point {}", mp_file, Join(sorted, ", "));
    WriteAndSyncMpFile(fs, mp_file, content);
  }
}

void HandleMountPoints(base::FileSystem& fs, const std::string& mount_location) {
  base::LogInfo("Placing files with mount points");
  // The t must close the option cluster because it takes the type list as its argument. The column
  // order is the one ParseMounts reads by index.
  auto cmd = exec::Command("findmnt", {"-nlit", kPseudoFsTypes, "-o", "SOURCE,TARGET,MAJ:MIN"});
  std::string output;
  if (Error err = cmd->CombinedOutput(output)) {
    // findmnt ends with status 1, and writes nothing, when no file system is left to list.
    const exec::ExitError* exit = base::As<exec::ExitError>(err);
    // Affects only the wording of the warning; the function returns without placing files either
    // way.
    const bool none_listed = output.empty() && exit != nullptr && exit->exit_code == 1;
    base::LogWarn("Command '{}' failed with the error: {}. The output: {}", cmd->String(),
                  err.Message(),
                  !output.empty() ? output
                  : none_listed   ? "none (findmnt found no mounted file system to list)"
                                  : "none");
    base::LogInfo("Creation of {} files is skipped due to the above error", kMpFileName);
    return;
  }

  std::vector<std::string> skipped(std::begin(kSystemMountPrefixes),
                                   std::end(kSystemMountPrefixes));
  skipped.push_back(mount_location.empty() ? kDefaultMountLocation : mount_location);
  // Mount tables show resolved paths, so the prefix has to be the link's destination to match a
  // target.
  auto skeleton = core::ResolveSymlink(fs, kCagefsSkeleton);
  if (!skeleton) {
    base::LogDebug("Cannot resolve symlink {}: {}", kCagefsSkeleton, skeleton.error().Message());
  } else if (!skeleton->empty()) {
    // Added only when not empty, because every string starts with an empty prefix and ParseMounts
    // would then skip all targets.
    skipped.push_back(*skeleton);
  }
  PlaceMpFiles(fs, ParseMounts(fs, output, skipped));
}

}  // namespace agent::restoreenv
