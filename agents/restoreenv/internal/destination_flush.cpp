/*
 * Makes restored data durable, either by flushing whole file systems or by syncing single files
 * and their directories. FlushCopies chooses: it tries the per-file way when the parameters allow
 * it and falls back to FlushDestinationFileSystems as soon as one name is not a regular file. The
 * whole flush takes its mount points from MountsBelowNow, which feeds the current mount table to
 * the text-only MountsBelow. The first failure ends the work and is returned.
 */
#include "agents/restoreenv/internal/destination_flush.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>

#include "agents/base/mount_info.h"
#include "agents/base/path.h"
#include "agents/base/unique_fd.h"

namespace agent::restoreenv::internal {

std::vector<std::string> MountsBelow(std::string_view mountinfo, const std::string& dir) {
  const std::string clean = base::CleanPath(dir);
  // The final slash keeps the match to whole components: "/home/u/" does not take "/home/u2". The
  // root already ends in one and must not become "//".
  const std::string prefix = clean == "/" ? "/" : clean + "/";
  std::vector<std::string> below;
  for (std::string& target : base::ParseMountInfoTargets(mountinfo)) {
    // The size test matters for the root, where the target "/" equals the prefix and would
    // otherwise count as lying below itself.
    if (target.size() > prefix.size() && target.starts_with(prefix)) {
      below.push_back(std::move(target));
    }
  }
  return below;
}

base::Result<std::vector<std::string>> MountsBelowNow(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return base::SystemError("open", "/proc/self/mountinfo", errno);
  std::stringstream text;
  text << in.rdbuf();
  return MountsBelow(text.str(), dir);
}

base::Error FlushDestinationFileSystems(const std::string& destination) {
  auto below = MountsBelowNow(destination);
  if (!below) return below.error();
  std::vector<std::string> dirs = {destination};
  for (std::string& mount : *below) dirs.push_back(std::move(mount));
  // Device numbers already flushed: a file system mounted at two places below the destination gets
  // one syncfs.
  std::set<dev_t> flushed;
  for (const std::string& dir : dirs) {
    // syncfs acts on the file system that holds an open descriptor, so opening the directory is
    // enough to reach it.
    base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) {
      // rsync makes no destination for an empty list: nothing was written.
      if (errno == ENOENT || (dir != destination && errno == ENOTDIR)) {
        if (dir == destination) return {};
        continue;
      }
      return base::SystemError("open", dir, errno);
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) return base::SystemError("stat", dir, errno);
    if (!flushed.insert(st.st_dev).second) continue;
    if (::syncfs(fd.Get()) != 0) return base::SystemError("syncfs", dir, errno);
  }
  return {};
}

base::Error FlushCopies(base::FileSystem& fs, const fscopy::Parameters& params) {
  if (params.Unsynced.empty() || params.Include.empty()) {
    return FlushDestinationFileSystems(params.Destination);
  }
  const std::set<std::string> unsynced(params.Unsynced.begin(), params.Unsynced.end());
  std::vector<std::string> files;
  std::set<std::string> dirs;
  for (const std::string& name : params.Include) {
    const std::string path = base::JoinPath({params.Destination, name});
    // Recorded before the unsynced names are skipped, so the directory holding such a file is
    // synced too.
    dirs.insert(base::DirName(path));
    if (unsynced.contains(name)) continue;
    // Lstat, so a symbolic link is seen as itself; not being a regular file, it leads to the whole
    // flush.
    auto info = fs.Lstat(path);
    if (!info && !base::Is(info.error(), base::kNotExist)) {
      return base::Wrap(info.error(), "failed to sync restored file " + path);
    }
    // A requested directory brings what lies below it, and a name the copy passed over (a
    // device) is not there to sync: the whole file system, then.
    if (!info || !info->IsRegular()) return FlushDestinationFileSystems(params.Destination);
    // Only collected here: syncing starts once every name has passed, so a late fallback has not
    // synced files in vain.
    files.push_back(path);
  }
  // Contents go first, then the directory entries that name them. O_NOFOLLOW makes the open fail
  // if a link has taken the file's place since the Lstat.
  for (const std::string& file : files) {
    if (base::Error err = base::SyncPath(fs, file, O_RDONLY | O_NOFOLLOW)) {
      return base::Wrap(err, "failed to sync restored file " + file);
    }
  }
  // The names: rsync puts each copy in place by a rename.
  for (const std::string& dir : dirs) {
    if (base::Error err = base::SyncPath(fs, dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)) {
      return base::Wrap(err, "failed to sync directory " + dir);
    }
  }
  return {};
}

}  // namespace agent::restoreenv::internal
