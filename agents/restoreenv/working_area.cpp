#include "agents/restoreenv/working_area.h"

#include <fmt/format.h>

#include "agents/base/log.h"
#include "agents/base/one_file_system.h"
#include "agents/base/path.h"
#include "agents/base/strings.h"
#include "agents/core/files/file_helpers.h"
#include "agents/exec/backend.h"
#include "agents/exec/run.h"
#include "agents/restoreenv/mount_namespace.h"

namespace agent::restoreenv {

using base::Error;
using base::Result;

namespace {

constexpr const char* kSystemDirs[] = {"/dev", "/proc", "/sys"};
// More stacked mounts than this on one target means something keeps mounting there.
constexpr int kMaxUnmounts = 16;
constexpr std::size_t kMaxMountsLineBytes = 64 * 1024;

Error RunTool(const std::string& program, std::vector<std::string> args, std::string_view context) {
  auto cmd = exec::Command(program, std::move(args));
  std::string output;
  if (Error err = cmd->CombinedOutput(output)) {
    return exec::FormatCommandError(*cmd, err, output, context);
  }
  return {};
}

Error ChmodError(const Error& cause, mode_t mode, const std::string& path) {
  return base::WrapWithText(cause,
                            fmt::format("chmod {:o} {} failed: {}", mode, path, cause.Message()));
}

// A directory below the mounted backup must be reached without leaving it: a link inside the
// backup (a copy of a server whose users could plant one) would otherwise aim a mkdir, a chmod
// or a bind at the host. Each existing component is checked before anything is created.
Result<bool> CreateInsideBackup(base::FileSystem& fs, const std::string& mount_point,
                                const std::string& rel, mode_t mode) {
  std::string path = mount_point;
  const std::string clean = base::CleanPath(rel);
  for (const std::string_view part : base::Split(clean, '/')) {
    if (part.empty()) continue;
    path = base::JoinPath({path, part});
    auto info = fs.Lstat(path);
    if (!info) {
      if (base::Is(info.error(), base::kNotExist)) break;
      return info.error();
    }
    if (info->IsSymlink()) {
      return base::NewError(fmt::format("refusing to use {}: it is a symbolic link", path));
    }
  }
  return core::CreateIfMissing(fs, base::JoinPath({mount_point, rel}), mode);
}

Error SetupSharedDirectory(base::FileSystem& fs, const RestoreConfigBase& c) {
  const std::string& m = c.MountPoint;
  if (Error err = fs.Chmod(m, 0711)) return ChmodError(err, 0711, m);
  if (auto made = CreateInsideBackup(fs, m, c.NotSharedRestoreDir, 0751); !made) {
    return made.error();
  }
  if (Error err = fs.Chmod(base::JoinPath({m, c.CacheTmpPath}), 0755)) return err;

  // The host's side, in the world-writable temporary directory.
  if (auto made = base::MakeOrAcceptRootDir(fs, c.CacheTmpPath, 0700); !made) return made.error();
  if (auto made = base::MakeOrAcceptRootDir(fs, c.SharedDir, 0750); !made) return made.error();

  const std::string target = base::JoinPath({m, c.SharedDir});
  if (auto made = CreateInsideBackup(fs, m, c.SharedDir, 0750); !made) return made.error();
  // A second set-up must not stack a second bind: clean-up could miss it and remove through it.
  if (!IsSystemMountedPartition(target)) {
    if (Error err = RunTool("mount", {"--bind", c.SharedDir, target}, "sharedDir bind failed")) {
      return err;
    }
  }
  if (Error err = fs.Chmod(c.CacheTmpPath, 0700)) return ChmodError(err, 0700, c.CacheTmpPath);
  if (auto made = CreateInsideBackup(fs, m, c.RestoreDir, 0750); !made) return made.error();
  return {};
}

Error BindSystemDirectories(const std::string& mount_point) {
  for (const char* dir : kSystemDirs) {
    const std::string target = base::JoinPath({mount_point, dir});
    if (IsSystemMountedPartition(target)) continue;
    if (Error err = RunTool("mount", {"--bind", dir, target}, "mount system directory failed")) {
      return err;
    }
    base::LogDebug("{} mounted", dir);
  }
  return {};
}

// Removes the tree that `path` leads to, without leaving its file system; a missing one is no
// error.
Error RemoveRealTree(base::FileSystem& fs, const std::string& path) {
  auto real = fs.RealPath(path);
  if (!real) return base::Is(real.error(), base::kNotExist) ? Error() : real.error();
  return base::RemoveAllOneFileSystem(*real);
}

// Tries every directory whatever became of the others.
Error UnbindSystemDirectories(const std::string& mount_point) {
  std::vector<Error> errors;
  for (const char* name : {"sys", "proc", "dev"}) {
    const std::string target = base::JoinPath({mount_point, name});
    if (Error err = UnmountUntilGone(target)) {
      errors.push_back(err);
    } else {
      base::LogDebug("{} unmounted", name);
    }
  }
  return base::Join(std::move(errors));
}

}  // namespace

Error UnmountUntilGone(const std::string& path) {
  for (int i = 0;; ++i) {
    auto mounted = base::IsMountPoint(path);
    if (!mounted) return base::Is(mounted.error(), base::kNotExist) ? Error() : mounted.error();
    if (!*mounted) return {};
    if (i == kMaxUnmounts) {
      return base::NewError(
          fmt::format("{} is still a mount point after {} unmounts", path, kMaxUnmounts));
    }
    if (Error err = RunTool("umount", {path}, "unmount operation failed")) return err;
  }
}

Error SetupRestoreDirectories(base::FileSystem& fs, const RestoreConfigBase& config) {
  if (Error err = SetupSharedDirectory(fs, config)) {
    return base::Wrap(err, "setupSharedDirectory failed");
  }
  return BindSystemDirectories(config.MountPoint);
}

// Every step runs whatever failed before it: the host's /dev, /proc and /sys bound into the
// backup must not outlive the restore, where removing the backup's tree would reach them.
Error RestoreCleanUp(base::FileSystem& fs, const std::string& mount_point,
                     const std::string& shared_dir, const std::string& restore_dir,
                     bool others_live) {
  std::vector<Error> errors;
  const std::string target = base::JoinPath({mount_point, shared_dir});
  if (Error err = UnmountUntilGone(target)) {
    // Still bound: removing it would empty the host's shared directory.
    errors.push_back(err);
  } else if (others_live) {
    // Removing a directory detaches whatever other namespaces have mounted on it.
    base::LogDebug("Unbound {}; kept for the other restores that bind it", target);
  } else if (Error removed = RemoveRealTree(fs, target)) {
    // Removal never leaves the target's own file system, so even a mount that appeared since is
    // not descended.
    errors.push_back(removed);
  } else {
    base::LogDebug("Unbound and removed {}", target);
  }
  if (!restore_dir.empty()) {
    if (Error err = RemoveRealTree(fs, restore_dir)) errors.push_back(err);
  }
  if (Error err = UnbindSystemDirectories(mount_point)) errors.push_back(err);
  return base::Join(std::move(errors));
}

Result<std::vector<ProcMount>> FindMountsByPrefix(base::FileSystem& fs, const std::string& prefix) {
  auto content = base::ReadFile(fs, "/proc/mounts");
  if (!content) return content.error();
  std::vector<ProcMount> mounts;
  for (const std::string_view line : base::Lines(*content)) {
    if (line.size() > kMaxMountsLineBytes) return base::NewError("bufio.Scanner: token too long");
    const auto fields = base::Fields(line);
    if (fields.size() < 2) continue;
    const std::string_view at = fields[1];
    if (at == prefix ||
        (at.size() > prefix.size() && at.starts_with(prefix) && at[prefix.size()] == '/')) {
      mounts.push_back({std::string(fields[0]), std::string(at)});
    }
  }
  return mounts;
}

}  // namespace agent::restoreenv
