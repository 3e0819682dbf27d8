// Destination entries: making each one exist with the right kind, whatever stands under its
// name, and carrying metadata over from the source. Names are single components relative to an
// open destination directory and are never followed when they are links.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/safe_file.h"
#include "agents/fscopy/internal/sync_run.h"
#include "agents/fscopy/sync.h"

namespace agent::fscopy::internal {

using base::Error;
using base::Result;

namespace {

constexpr int kEnsureAttempts = 3;
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// The destination root as the system calls take it: without trailing slashes, which would make
// the kernel follow a final link.
std::string RootPathForCalls(const std::string& dst) {
  std::string path = dst;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

timespec Now() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

// A name no source entry is likely to have; six random letters or digits, as mkstemp's.
std::string TempFileName() {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name = kTempFilePrefix;
  for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof(kLetters) - 1)];
  return name;
}

// RemoveAt that counts a vanished entry as removed.
Error RemoveIfPresent(const File& dir, const std::string& name) {
  Error err = dir.RemoveAt(name);
  if (err && !HasErrno(err, ENOENT)) return err;
  return {};
}

}  // namespace

TempName::TempName(TempName&& other) noexcept
    : dir_fd_(other.dir_fd_), name_(std::exchange(other.name_, {})) {}

TempName& TempName::operator=(TempName&& other) noexcept {
  if (this != &other) {
    Remove();
    dir_fd_ = other.dir_fd_;
    name_ = std::exchange(other.name_, {});
  }
  return *this;
}

void TempName::Remove() {
  if (name_.empty()) return;
  if (::unlinkat(dir_fd_, name_.c_str(), 0) != 0 && errno != ENOENT) {
    base::LogError("Failed to remove the unfinished copy {}: {}", name_, std::strerror(errno));
  }
  name_.clear();
}

void SyncRun::RemoveLeftoverCopy(const File& dir, const std::string& path,
                                 const std::string& name) {
  const int fd =
      ::openat(dir.Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;  // gone, or no file of ours
  struct stat held {};
  struct stat named {};
  // Held by no run, and still the file under the name once that is known.
  const bool leftover = ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
                        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                        ::fstatat(dir.Fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                        named.st_dev == held.st_dev && named.st_ino == held.st_ino;
  if (leftover) {
    if (::unlinkat(dir.Fd(), name.c_str(), 0) == 0) {
      base::LogInfo("Removed {}, an unfinished copy an interrupted run left", path);
    } else if (errno != ENOENT) {
      base::LogWarn("Failed to remove {}, an unfinished copy an interrupted run left: {}", path,
                    std::strerror(errno));
    }
  }
  ::close(fd);
}

Result<std::unique_ptr<File>> SyncRun::EnsureDstFd() {
  auto src_info = src_fd_->Stat();
  if (!src_info) return src_info.error();
  const std::string shown = RootPathForCalls(dst_);
  const std::string path = base::CleanPath(dst_);
  const std::string name = path == "/" ? "." : path.substr(path.find_last_of('/') + 1);
  const auto refuse_link = [&] {
    return base::NewError("destination " + dst_ + " is a symbolic link; refusing to follow it");
  };

  // The copy runs as root into places that tenants control. The root's parents are reached with
  // the guarded walk, so a tenant's link above it cannot lead the copy into another user's
  // place; a link at the root itself is never followed.
  auto parent = base::GuardedDir::Open(path == "/" ? "/" : base::DirName(path), dst_);
  if (!parent) return parent.error();
  struct stat st {};
  bool missing = false;
  if (::fstatat(parent->Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return PathError("lstat", dst_, ErrnoError(errno));
    missing = true;
  } else if (S_ISLNK(st.st_mode)) {
    return refuse_link();
  } else if (!S_ISDIR(st.st_mode)) {
    base::LogInfo("Removing the destination {} as it's not a directory", dst_);
    if (::unlinkat(parent->Fd(), name.c_str(), 0) != 0) {
      return PathError("remove", dst_, ErrnoError(errno));
    }
    missing = true;
  }

  bool made = false;
  if (missing) {
    int rc;
    do {
      rc = ::mkdirat(parent->Fd(), name.c_str(), src_info->Mode() & 0777);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return PathError("mkdir", dst_, ErrnoError(errno));
    made = true;
  }

  std::unique_ptr<File> root;
  Error err = Open(
      [&]() -> Error {
        // Never through a link, also one swapped in since the check above; and under the walk's
        // rule, so another user's directory put there is refused.
        auto opened = parent->OpenChild(name, shown, made);
        if (!opened) {
          if (HasErrno(opened.error(), ELOOP)) return refuse_link();
          return opened.error();
        }
        root = std::make_unique<File>(std::move(*opened).Release().Release(), shown);
        return {};
      },
      [&] { stats_.OpenDir(); });
  if (err) return err;

  if (made) {
    if (Error meta = SetMetaByFileInfo(*root, *src_info)) {
      if (Error close = CloseDir(root)) {
        base::LogError("Failed to close created directory {}: {}", dst_, close.Message());
      }
      return meta;
    }
  }
  return root;
}

Result<std::unique_ptr<File>> SyncRun::EnsureDir(const File& dir, const DirEntry& src) {
  auto info = src.Info();
  if (!info) return base::Wrap(info.error(), "failed to get file info");
  const std::string& name = src.Name();
  std::unique_ptr<File> opened;
  Error err = Open(
      [&]() -> Error {
        // Made first: an added name is almost always free, and whatever stands there is then
        // opened and kept only when it is a directory.
        for (int attempt = 0; attempt < kEnsureAttempts; ++attempt) {
          if (Error mk = dir.MkdirAt(name, info->Mode() & 0777); mk && !HasErrno(mk, EEXIST)) {
            return mk;
          }
          auto got = dir.OpenAt(name, kDirOpenFlags, 0);
          if (got) {
            opened = std::move(*got);
            return {};
          }
          // ENOTDIR: a file or another kind stands there; ELOOP: a link, never followed.
          if (HasErrno(got.error(), ENOTDIR) || HasErrno(got.error(), ELOOP)) {
            if (Error rm = RemoveIfPresent(dir, name)) return rm;
          } else if (!HasErrno(got.error(), ENOENT)) {
            return got.error();
          }
        }
        return base::NewError("failed to create directory " + name + " after " +
                              std::to_string(kEnsureAttempts) + " attempts");
      },
      [&] { stats_.OpenDir(); });
  if (err) return err;
  return opened;
}

Result<std::unique_ptr<File>> SyncRun::EnsureFile(const File& dir, const DirEntry& src,
                                                  std::string& temp) {
  auto info = src.Info();
  if (!info) return base::Wrap(info.error(), "failed to get file info");
  std::unique_ptr<File> created;
  Error err = Open(
      [&]() -> Error {
        Error last;
        for (int attempt = 0; attempt < kEnsureAttempts; ++attempt) {
          temp = TempFileName();
          // Exclusive creation never follows a link and never writes into an existing file.
          auto got = dir.OpenAt(temp, O_WRONLY | O_CREAT | O_EXCL, info->Mode() & 0777);
          if (got) {
            created = std::move(*got);
            // Never fails on a new file; a run that looks for leftovers passes over it.
            (void)::flock(created->Fd(), LOCK_SH);
            return {};
          }
          // Named for the file it will become.
          Error cause = got.error().Causes().empty() ? got.error() : got.error().Causes().front();
          if (!HasErrno(got.error(), EEXIST)) return PathError("OpenAt", src.Name(), cause);
          last = PathError("OpenAt", src.Name(), cause);
        }
        return base::Wrap(last, "failed to create a file for " + src.Name() + " after " +
                                    std::to_string(kEnsureAttempts) + " attempts");
      },
      [&] { stats_.OpenFile(); });
  if (err) return err;
  return created;
}

Error SyncRun::EnsureSymlink(const CheckJob& job, const DirEntry& src) {
  const std::string& name = src.Name();
  auto target = src_fd_->ReadlinkAt(base::JoinPath({job.current_path, name}));
  if (!target) return target.error();
  Error last;
  bool made = false;
  for (int attempt = 0; attempt < kEnsureAttempts; ++attempt) {
    last = job.fd->SymlinkAt(*target, name);
    if (!last) {
      made = true;
      break;
    }
    if (!HasErrno(last, EEXIST)) return last;
    if (Error rm = RemoveIfPresent(*job.fd, name)) {
      return base::Wrap(rm, "failed to remove existing symlink " + name);
    }
  }
  Error result;
  if (!made) {
    result = base::Wrap(last, "failed to create symlink " + name + " after " +
                                  std::to_string(kEnsureAttempts) + " attempts");
  } else {
    // A link left owned by root inside a tenant's tree would pass owner-match checks of web
    // servers for root-owned targets, so it gets the (mapped) owner of the source link.
    auto info = src.Info();
    if (!info) {
      result = base::Wrap(info.error(), "failed to get file info");
    } else {
      auto [uid, gid] = MappedOwner(*info);
      if (::fchownat(job.fd->Fd(), name.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(gid),
                     AT_SYMLINK_NOFOLLOW) != 0) {
        result = PathError("lchown", base::JoinPath({job.current_path, name}), ErrnoError(errno));
      }
    }
  }
  stats_.CopiedFile();
  return result;
}

Error SyncRun::EnsureDevice(const CheckJob& job, const DirEntry& src) {
  const std::string& name = src.Name();
  const std::string path = base::JoinPath({job.current_path, name});
  auto info = src.Info();
  if (!info) return base::Wrap(info.error(), "failed to get device info");
  const dev_t dev = info->Sys().st_rdev;
  Error last;
  bool made = false;
  for (int attempt = 0; attempt < kEnsureAttempts; ++attempt) {
    last = job.fd->MknodAt(name, info->Mode(), dev);
    if (!last) {
      made = true;
      break;
    }
    if (!HasErrno(last, EEXIST)) return base::Wrap(last, "failed to create device " + path);
    if (Error rm = RemoveIfPresent(*job.fd, name)) {
      return base::Wrap(rm, "failed to remove existing device " + path);
    }
  }
  if (!made) {
    return base::Wrap(last, "failed to create device " + path + " after " +
                                std::to_string(kEnsureAttempts) + " attempts");
  }
  stats_.CopiedFile();

  std::unique_ptr<File> node;
  Error err = Open(
      [&]() -> Error {
        // Not following a link swapped in meanwhile, and not becoming a controlling terminal.
        auto got = job.fd->OpenAt(name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
        if (!got) return got.error();
        node = std::move(*got);
        return {};
      },
      [&] { stats_.OpenFile(); });
  if (err) return base::Wrap(err, "failed to open device " + path);
  Error result = SetMetaByFileInfo(*node, *info);
  if (result) result = base::Wrap(result, "failed to set device " + path + " permissions");
  // Unlike other closes, a failed one still gives the unit back and counts.
  if (Error close = node->Close()) {
    base::LogError("Failed to close device {}: {}", path, close.Message());
  }
  stats_.CloseFile();
  budget_->Unlock();
  return result;
}

std::pair<int, int> SyncRun::MappedOwner(const FileStat& src) const {
  int uid = static_cast<int>(src.Sys().st_uid);
  int gid = static_cast<int>(src.Sys().st_gid);
  if (mapping_) {
    if (uid == mapping_->Uid[0]) uid = mapping_->Uid[1];
    if (gid == mapping_->Gid[0]) gid = mapping_->Gid[1];
  }
  return {uid, gid};
}

Error SyncRun::SetMetaByFileInfo(const File& file, const FileStat& src) {
  if (Error err = file.ChTimes(Now(), src.ModTime())) return err;
  if (::fchmod(file.Fd(), src.Mode() & 0777) != 0) {
    return PathError("chmod", file.Name(), ErrnoError(errno));
  }
  return SetOwnerByFileInfo(file, src);
}

Error SyncRun::SetOwnerByFileInfo(const File& file, const FileStat& src) {
  auto [uid, gid] = MappedOwner(src);
  return file.Chown(uid, gid);
}

}  // namespace agent::fscopy::internal
