/*
 * Removes directory trees without crossing into another mount, and separately creates or vets
 * directories that root must own. RemoveAllOneFileSystem takes the identity of the top directory,
 * refuses it if it is a mount point, and passes that identity down the recursion, where each
 * subdirectory is compared with it before being entered. The walk works with names relative to
 * open directory descriptors, and it collects errors instead of stopping at the first.
 */
#include "agents/base/one_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "agents/base/path.h"

namespace agent::base {
namespace {

struct MountIdentity {
  dev_t dev = 0;
  std::uint64_t mnt_id = 0;
  mode_t mode = 0;
  // The device alone would miss a bind mount of the same file system, which has the same device
  // but a mount id of its own. The mode plays no part in identity.
  bool operator==(const MountIdentity& o) const { return dev == o.dev && mnt_id == o.mnt_id; }
};

Result<MountIdentity> Identify(int dirfd, const char* name, const std::string& shown) {
  struct statx sx {};
  // A symbolic link is described as itself, and looking at an automount point does not trigger the
  // mount.
  if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_MNT_ID, &sx) !=
      0) {
    return SystemError("statx", shown, errno);
  }
  MountIdentity id;
  id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  // Where the kernel does not report mount ids, zero on both sides leaves the comparison to the
  // device alone.
  id.mnt_id = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
  id.mode = sx.stx_mode;
  return id;
}

// Owns a descriptor for one scope; it cannot be copied, since two owners would close the same
// number twice.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Empties the directory open at `dirfd` (which it does not close).
void RemoveEntries(int dirfd, const std::string& shown, const MountIdentity& root,
                   std::vector<Error>& errors) {
  // closedir also closes the descriptor given to fdopendir, so a duplicate is handed over and the
  // caller's stays usable for the calls below.
  const int list_fd = ::dup(dirfd);
  if (list_fd < 0) {
    errors.push_back(SystemError("dup", shown, errno));
    return;
  }
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    errors.push_back(SystemError("opendir", shown, errno));
    ::close(list_fd);
    return;
  }
  // All names are collected before the first removal, so the listing is not disturbed by it, and
  // the stream is closed before the recursion goes deeper.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  if (errno != 0) errors.push_back(SystemError("readdir", shown, errno));
  ::closedir(dir);

  for (const std::string& name : names) {
    const std::string child = shown + "/" + name;
    auto id = Identify(dirfd, name.c_str(), child);
    if (!id) {
      // An entry that vanished after the listing needs no removal and is no error.
      if (!Is(id.error(), kNotExist)) errors.push_back(id.error());
      continue;
    }
    if (S_ISDIR(id->mode)) {
      if (!(*id == root)) {
        errors.push_back(NewError(child + " is on another mount; not removed"));
        continue;
      }
      // If the name has become a symbolic link since it was identified, O_NOFOLLOW makes the open
      // fail instead of leading the walk out of the tree.
      const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        errors.push_back(SystemError("open", child, errno));
        continue;
      }
      const std::size_t before = errors.size();
      {
        FdCloser closer(fd);
        RemoveEntries(fd, child, root, errors);
      }
      if (errors.size() != before) continue;  // not empty: rmdir would only add noise
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        errors.push_back(SystemError("remove", child, errno));
      }
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      errors.push_back(SystemError("remove", child, errno));
    }
  }
}

}  // namespace

// Lstat describes a link itself, so even a link to a directory owned by root is refused.
Error CheckRootDir(FileSystem& fs, const std::string& path) {
  auto info = fs.Lstat(path);
  if (!info) return info.error();
  if (info->IsSymlink()) {
    return NewError(fmt::format("refusing to use {}: it is a symbolic link", path));
  }
  if (!info->IsDir()) return NewError(fmt::format("refusing to use {}: not a directory", path));
  if (info->uid != 0) {
    return NewError(
        fmt::format("refusing to use {}: owned by uid {}, not by root", path, info->uid));
  }
  return {};
}

Result<bool> MakeOrAcceptRootDir(FileSystem& fs, const std::string& path, mode_t mode) {
  auto info = fs.Lstat(path);
  bool created = false;
  if (!info) {
    if (!Is(info.error(), kNotExist)) return info.error();
    if (Error err = fs.MkdirAll(path, mode)) {
      return WrapWithText(err,
                          fmt::format("mkdirAll({}, {:o}) failed: {}", path, mode, err.Message()));
    }
    created = true;
  }
  // Checked before the mode is set, so a chmod never goes through a link or to a user's entry.
  if (Error err = CheckRootDir(fs, path)) return err;
  // A directory that already existed keeps its mode. A new one gets it set explicitly, because
  // mkdir lets the umask clear bits: 0775 under a umask of 022 becomes 0755.
  if (created) {
    if (Error err = fs.Chmod(path, mode)) {
      return WrapWithText(
          err, fmt::format("call to Chmod({}, {:o}) failed: {}", path, mode, err.Message()));
    }
  }
  return created;
}

Result<bool> IsMountPoint(const std::string& path) {
  auto self = Identify(AT_FDCWD, path.c_str(), path);
  if (!self) return self.error();
  const std::string parent = DirName(path);
  // The root is its own parent, so the comparison below would find no difference.
  if (parent == path) return true;  // "/"
  auto up = Identify(AT_FDCWD, parent.c_str(), parent);
  if (!up) return up.error();
  return !(*self == *up);
}

Error RemoveAllOneFileSystem(const std::string& path) {
  auto id = Identify(AT_FDCWD, path.c_str(), path);
  if (!id) return Is(id.error(), kNotExist) ? Error() : id.error();
  if (!S_ISDIR(id->mode)) {
    // A symbolic link is removed here as a link; its target is left alone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SystemError("remove", path, errno);
    return {};
  }
  // The top needs this test of its own, because the recursion only compares entries with the top's
  // identity and would accept everything on that same mount.
  auto mounted = IsMountPoint(path);
  if (!mounted) return mounted.error();
  if (*mounted) return NewError(path + " is a mount point; not removed");
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  std::vector<Error> errors;
  {
    FdCloser closer(fd);
    RemoveEntries(fd, path, *id, errors);
  }
  // Tried only after a descent without errors, as anything left behind would make rmdir fail too.
  if (errors.empty() && ::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    errors.push_back(SystemError("remove", path, errno));
  }
  return Join(std::move(errors));
}

}  // namespace agent::base
