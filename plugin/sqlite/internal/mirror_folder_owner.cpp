/*
 * Marks a mirror folder with a locked file, and sweeps away sibling folders whose lock can be
 * taken. The owner creates, locks and renames its lock file, then keeps the descriptor open for
 * its lifetime. The sweep lists candidates by name, tests each for a live owner, and empties and
 * removes the abandoned ones while holding their lock. Entries are reached relative to open
 * directory descriptors; the joined paths serve only the error texts.
 */
#include "plugin/sqlite/internal/mirror_folder_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/paths/named_file_error.h"
#include "plugin/file/paths/path_error.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x6C93E1B07A52D48F;
// A process killed before the rename leaves this name behind; the sweep does not count it as a
// mark and judges such a folder by age.
constexpr char kPendingLockName[] = "owner.lock.new";
constexpr std::size_t kGuidNameLength = 36;
// Mirror folders are flat; a deeper tree is none of ours to walk.
constexpr int kRemovalDepth = 8;

// 8-4-4-4-12 upper-case hexadecimal digits, as the engine's folders are named.
bool IsMirrorFolderName(const char* name) {
  std::size_t length = 0;
  for (; name[length] != '\0'; ++length) {
    if (length >= kGuidNameLength) return false;
    const char c = name[length];
    // Groups of 8, 4, 4 and 4 digits put the dashes at 8, 13, 18 and 23, and the last 12 digits at
    // 24 to 35.
    const bool dash_place = length == 8 || length == 13 || length == 18 || length == 23;
    if (dash_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return length == kGuidNameLength;
}

// Sole owner of a file descriptor, closed on destruction; a negative value means it holds none.
// Since closing also ends a `flock` taken through it, the lifetime of such an object is the
// lifetime of the lock.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // `fd` must not be the descriptor already held, which would be closed and then kept.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// The failed system call's error (errno), naming `path`.
Common::Error SystemError(const Common::LineTag& site, const std::string& path) {
  // Reads errno, so it has to come before any call that may change it.
  return MakePosixError(site, kFileOperationError, GetMessageText(kMsgFileOperationFailed),
                        path.c_str());
}

[[noreturn]] void ThrowNotMarked(const Common::LineTag& site, const std::string& path) {
  throw NamedFileError(site, NamedFile::kScratchFile, path, SystemError(site, path));
}

// Removes what the directory `fd` holds; false, with `error` set, on the first failure. A name
// already gone counts as removed: another save may be removing the same folder.
bool RemoveContents(int fd, const std::string& path, int depth, Common::Error& error) {
  // closedir closes the descriptor its listing was made from, while `fd` is still needed for the
  // removals below; hence the duplicate.
  const int listing = ::dup(fd);
  if (listing < 0) {
    error = SystemError(TARVO_ERROR_SITE(kSiteConstant), path);
    return false;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listing), ::closedir);
  if (dir == nullptr) {
    // Taken before the close, which may change errno. A failed fdopendir has not taken over the
    // descriptor, so it is closed by hand.
    error = SystemError(TARVO_ERROR_SITE(kSiteConstant), path);
    ::close(listing);
    return false;
  }
  // Names are collected first, so that entries are not removed under a listing in progress.
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only an errno cleared before each call
  // tells them apart.
  for (errno = 0; const dirent* entry = ::readdir(dir.get()); errno = 0) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  if (errno != 0) {
    error = SystemError(TARVO_ERROR_SITE(kSiteConstant), path);
    return false;
  }
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat status {};
    // A symbolic link is seen as itself, so the link is unlinked and its target left alone.
    if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      error = SystemError(TARVO_ERROR_SITE(kSiteConstant), child);
      return false;
    }
    if (S_ISDIR(status.st_mode)) {
      if (depth >= kRemovalDepth) {
        // No system call failed here, so errno is set by hand for SystemError to report. The
        // mirror folder's contents are depth 0; a directory found at depth 8 ends the removal.
        errno = ELOOP;
        error = SystemError(TARVO_ERROR_SITE(kSiteConstant), child);
        return false;
      }
      const Descriptor sub(
          ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() < 0) {
        if (errno == ENOENT) continue;
        error = SystemError(TARVO_ERROR_SITE(kSiteConstant), child);
        return false;
      }
      if (!RemoveContents(sub.get(), child, depth + 1, error)) return false;
    }
    if (::unlinkat(fd, name.c_str(), S_ISDIR(status.st_mode) ? AT_REMOVEDIR : 0) != 0 &&
        errno != ENOENT) {
      error = SystemError(TARVO_ERROR_SITE(kSiteConstant), child);
      return false;
    }
  }
  return true;
}

// Whether the folder `name` of `parent` has no live owner; its lock, when it has one, is held in
// `lock` until the folder is gone.
bool IsAbandoned(int parent, const std::string& name, std::int64_t now, Descriptor& lock) {
  const Descriptor folder(
      ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return false;
  Descriptor mark(
      ::openat(folder.get(), kMirrorOwnerLockName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  // Getting the lock proves that no owner holds it. It passes to the caller because `mark` would
  // drop it on return, before the folder is removed.
  if (mark.get() >= 0) {
    if (::flock(mark.get(), LOCK_EX | LOCK_NB) != 0) return false;
    lock.reset(mark.release());
    return true;
  }
  // Only a missing mark leads to the age test; any other failure leaves the folder alone.
  if (errno != ENOENT) return false;
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0) return false;
  // A clock set back shows a folder as younger, never as older: it stays.
  return now - static_cast<std::int64_t>(status.st_mtime) > kUnmarkedMirrorFolderSeconds;
}

}  // namespace

MirrorFolderOwner::MirrorFolderOwner(const std::string& folder) {
  const Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0) ThrowNotMarked(TARVO_ERROR_SITE(kSiteConstant), folder);
  // O_EXCL makes a leftover pending file an error instead of sharing it. O_CLOEXEC matters for the
  // lock: a program started by the host would otherwise inherit the descriptor and keep the folder
  // owned after this object is gone.
  Descriptor lock(::openat(directory.get(), kPendingLockName,
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  const std::string pending = folder + "/" + kPendingLockName;
  if (lock.get() < 0) ThrowNotMarked(TARVO_ERROR_SITE(kSiteConstant), pending);
  // The lock belongs to the open file, not its name, so it survives the rename.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 ||
      ::renameat(directory.get(), kPendingLockName, directory.get(), kMirrorOwnerLockName) != 0) {
    ThrowNotMarked(TARVO_ERROR_SITE(kSiteConstant), pending);
  }
  descriptor_ = lock.release();
}

MirrorFolderOwner::~MirrorFolderOwner() {
  // The lock file stays on disk, so a folder still present now counts as abandoned for the next
  // sweep.
  if (descriptor_ >= 0) ::close(descriptor_);
}

void RemoveAbandonedMirrorFolders(const std::string& directory, const std::string& keep,
                                  std::int64_t now) {
  const Descriptor parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) {
    TraceErrorAsWarning(SystemError(TARVO_ERROR_SITE(kSiteConstant), directory));
    return;
  }
  std::vector<std::string> candidates;
  {
    const int listing = ::dup(parent.get());
    std::unique_ptr<DIR, int (*)(DIR*)> dir(listing < 0 ? nullptr : ::fdopendir(listing),
                                            ::closedir);
    if (dir == nullptr) {
      if (listing >= 0) ::close(listing);
      TraceErrorAsWarning(SystemError(TARVO_ERROR_SITE(kSiteConstant), directory));
      return;
    }
    for (const dirent* entry = ::readdir(dir.get()); entry != nullptr;
         entry = ::readdir(dir.get())) {
      // `keep` is compared as a bare folder name, not a path.
      if (IsMirrorFolderName(entry->d_name) && keep != entry->d_name) {
        candidates.emplace_back(entry->d_name);
      }
    }
  }
  for (const std::string& name : candidates) {
    // One lock per round, released only after the folder itself has been removed or given up.
    Descriptor lock(-1);
    if (!IsAbandoned(parent.get(), name, now, lock)) continue;
    const std::string path = directory + "/" + name;
    const Descriptor folder(
        ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    Common::Error error;
    if (folder.get() < 0) {
      if (errno != ENOENT) TraceErrorAsWarning(SystemError(TARVO_ERROR_SITE(kSiteConstant), path));
      continue;
    }
    // The mark goes with the other entries. From then on another sweep finds an unmarked folder
    // that has just changed, and leaves it; so does a later one, for six hours, if the removal
    // stops halfway.
    if (!RemoveContents(folder.get(), path, 0, error)) {
      TraceErrorAsWarning(error);
      continue;
    }
    if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      TraceErrorAsWarning(SystemError(TARVO_ERROR_SITE(kSiteConstant), path));
    }
  }
}

}  // namespace AppBackup
