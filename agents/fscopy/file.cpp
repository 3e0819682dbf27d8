/*
 * Wraps a descriptor in file operations, many of them relative to an open directory, and reports
 * failures as errors that carry the errno, so that callers can test for a code with HasErrno.
 * Opening, stat and readlink first resolve ".." in the name's text and reach the directories on
 * the way without following links. ReadDir queues what the kernel lists and hands it out in
 * portions; RemoveAllAt recurses through OpenAt and ReadDir. A listed entry keeps a pointer to its
 * directory, which must still be open when Info is called.
 */
#include "agents/fscopy/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "agents/base/path.h"

namespace agent::fscopy {

using base::Error;
using base::Result;

namespace {

constexpr std::size_t kReadlinkStartBytes = 4096;
constexpr std::size_t kListingBufferBytes = 64 * 1024;

// Repeats a call that a signal interrupted. The call must report failure as -1 with errno set, and
// is run anew from the start each time.
template <typename Call>
auto IgnoringEintr(Call call) {
  while (true) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
}

Error PathErrno(std::string op, std::string path, int code) {
  return PathError(std::move(op), std::move(path), ErrnoError(code));
}

// `name` with each ".." component taken lexically, dropping the component before it, so that no
// name climbs above the directory it is taken below: the component walk would follow a ".." up,
// and on either road a final one of StatAt or ReadlinkAt is looked up past the walk, from a
// directory that may have moved out of the tree meanwhile. Nothing for a ".." with no component
// left to drop; a name without ".." as it is. "." for a name that comes back to the directory.
std::optional<std::string> WithinTop(const std::string& name) {
  // For "a/../b/./c/" this list holds a, then nothing, then b and c, and the result is "b/c/". For
  // "a/../.." it is empty at the second "..", which gives nothing. The views point into `name`.
  std::vector<std::string_view> kept;
  bool dot_dot = false;
  const std::string_view text = name;
  // Start equal to the size is the empty part after a final slash; a last part without a slash
  // moves start to size + 1, which ends the loop.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view part = text.substr(start, slash - start);
    start = slash + 1;
    if (part != "..") {
      if (!part.empty() && part != ".") kept.push_back(part);
      continue;
    }
    dot_dot = true;
    if (kept.empty()) return std::nullopt;
    kept.pop_back();
  }
  if (!dot_dot) return name;
  std::string resolved;
  for (const std::string_view part : kept) {
    if (!resolved.empty()) resolved += '/';
    resolved += part;
  }
  if (resolved.empty()) return ".";
  // A final "/" still names the directory itself.
  if (name.ends_with('/')) resolved += '/';
  return resolved;
}

// The answer for a name that climbs above the directory: openat2's for a name that leaves it.
constexpr int kLeavesTheTop = EXDEV;

// Set once the kernel has said it has no openat2 (Linux before 5.6).
std::atomic<bool> g_no_openat2{false};

// Opens `name` below the directory `dir` as openat would, but follows no link anywhere on the way:
// a directory of the path swapped for a link since it was listed fails the open (ELOOP or
// ENOTDIR) instead of leading out of the tree. -1 with errno on failure.
int OpenFollowingNoLink(int dir, const std::string& name, int flags, mode_t perm) {
  if (!g_no_openat2) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? perm : 0;
    // The first flag refuses a way out of `dir`, the second a link in any component, the last one
    // included.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    // Only ENOSYS leads to the walk below; any other failure is the kernel's answer about this
    // name and goes back to the caller.
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    g_no_openat2 = true;
  }
  // Component by component, each directory held while the next is opened beneath it.
  int at = dir;
  // The directory the walk opened last, closed once the next is open. `dir` is the caller's and is
  // not put here.
  int held = -1;
  std::size_t start = 0;
  for (std::size_t slash = name.find('/'); slash != std::string::npos;
       start = slash + 1, slash = name.find('/', start)) {
    const std::string part = name.substr(start, slash - start);
    if (part.empty() || part == ".") continue;
    // With O_PATH, O_NOFOLLOW alone would open a link itself; O_DIRECTORY turns that into ENOTDIR.
    const int next = ::openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved because the close below may change errno.
    const int code = errno;
    if (held >= 0) ::close(held);
    if (next < 0) {
      errno = code;
      return -1;
    }
    held = at = next;
  }
  // For "a/b/c" the loop has opened a and b, and c is opened here with the caller's flags.
  // O_NOFOLLOW refuses a final link, as openat2 does above.
  const int fd = ::openat(at, name.c_str() + start, flags | O_NOFOLLOW, perm);
  const int code = errno;
  if (held >= 0) ::close(held);
  errno = code;
  return fd;
}

// The directory that holds the last component of `name`, reached below `dir` following no link,
// and that component: for a name of one component, `dir` itself (not owned) and the name.
struct LastComponent {
  int dir = -1;
  // False while `dir` is the caller's descriptor, which the destructor must leave open.
  bool owned = false;
  std::string name;
  ~LastComponent() {
    if (owned) ::close(dir);
  }
};
Result<std::unique_ptr<LastComponent>> ReachLastComponent(int dir, const std::string& op,
                                                          const std::string& name) {
  const std::optional<std::string> within = WithinTop(name);
  if (!within) return PathErrno(op, name, kLeavesTheTop);
  // Held by pointer so that the struct is not copied: a copy's destructor would close the
  // descriptor a second time.
  auto reached = std::make_unique<LastComponent>();
  const std::size_t slash = within->rfind('/');
  if (slash == std::string::npos) {
    reached->dir = dir;
    reached->name = *within;
    return reached;
  }
  // "a/b/c" opens "a/b" and leaves "c"; "a/" opens "a" and leaves an empty name, which StatAt
  // takes as the directory itself.
  reached->dir =
      OpenFollowingNoLink(dir, within->substr(0, slash), O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (reached->dir < 0) return PathErrno(op, name, errno);
  // Set only after the open worked, so a failed one closes nothing.
  reached->owned = true;
  reached->name = within->substr(slash + 1);
  return reached;
}

}  // namespace

Error ErrnoError(int code) { return base::WithPayload(base::ErrnoText(code), base::Errno{code}); }

// Gives "<op> <path>: <cause>". The payload keeps the three parts for callers that rebuild the
// path, as RemoveAllAt does, and the cause is listed too, so that HasErrno can reach it.
Error PathError(std::string op, std::string path, Error cause) {
  std::string text = op + " " + path + ": " + cause.Message();
  // Copied here because the payload below takes the original by move.
  std::vector<Error> causes{cause};
  return base::WithPayload(std::move(text),
                           PathErrorInfo{std::move(op), std::move(path), std::move(cause)},
                           std::move(causes));
}

Error LinkError(std::string op, const std::string& target, const std::string& name, Error cause) {
  return base::WrapWithText(cause, op + " " + target + " " + name + ": " + cause.Message());
}

// Looks at the payload of `err` itself, not at its causes. The result points into that payload.
const PathErrorInfo* AsPathError(const Error& err) {
  const std::any* p = err.Payload();
  return p == nullptr ? nullptr : std::any_cast<PathErrorInfo>(p);
}

// Searches the error and then its causes, depth first, so a code is found under however many path
// errors wrap it. An empty error has no code.
bool HasErrno(const Error& err, int code) {
  if (!err) return false;
  if (const std::any* p = err.Payload(); p != nullptr) {
    if (const auto* e = std::any_cast<base::Errno>(p); e != nullptr && e->code == code) return true;
  }
  for (const Error& c : err.Causes()) {
    if (HasErrno(c, code)) return true;
  }
  return false;
}

EntryKind KindFromMode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO:
      return EntryKind::kNamedPipe;
    case S_IFCHR:
      return EntryKind::kCharDevice;
    case S_IFDIR:
      return EntryKind::kDirectory;
    case S_IFBLK:
      return EntryKind::kBlockDevice;
    case S_IFLNK:
      return EntryKind::kSymlink;
    case S_IFSOCK:
      return EntryKind::kSocket;
    // Regular files arrive here, and so does any mode whose type bits match none of the cases.
    default:
      return EntryKind::kRegular;
  }
}

FileStat::FileStat(std::string name, const struct stat& st) : name_(std::move(name)), sys_(st) {
  mod_time_ = st.st_mtim;
  // Carry a nanosecond part outside [0, 1e9) into the seconds.
  mod_time_.tv_sec += mod_time_.tv_nsec / 1000000000;
  mod_time_.tv_nsec %= 1000000000;
  // The remainder keeps its sign: 5 s and -1 ns stay as they are through the division, and the
  // borrow makes them 4 s and 999999999 ns.
  if (mod_time_.tv_nsec < 0) {
    mod_time_.tv_nsec += 1000000000;
    --mod_time_.tv_sec;
  }
}

// Asks the file system now, not at listing time, so the answer may differ from the kind noted in
// the listing, or be an error if the entry is gone.
Result<FileStat> DirEntry::Info() const { return dir_->StatAt(stat_name_); }

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<File>> File::Open(const std::string& path, int flags, mode_t perm) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_LARGEFILE, perm);
  if (fd < 0) return PathErrno("open", path, errno);
  return std::make_unique<File>(fd, path);
}

// May return fewer bytes than asked for; 0 means the end of the file, or an empty buffer.
Result<std::size_t> File::Read(std::span<std::byte> buf) {
  const ssize_t n = IgnoringEintr([&] { return ::read(fd_, buf.data(), buf.size()); });
  if (n < 0) return PathErrno("read", name_, errno);
  return static_cast<std::size_t>(n);
}

// One write may take only a part, so the rest is offered again until nothing is left. After a
// failure the parts already taken stay written.
Error File::Write(std::span<const std::byte> data) {
  while (!data.empty()) {
    const ssize_t n = IgnoringEintr([&] { return ::write(fd_, data.data(), data.size()); });
    if (n < 0) return PathErrno("write", name_, errno);
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::int64_t> File::Seek(std::int64_t offset, int whence) {
  const off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return PathErrno("seek", name_, errno);
  return static_cast<std::int64_t>(r);
}

Result<FileStat> File::Stat() const {
  struct stat st {};
  if (IgnoringEintr([&] { return ::fstat(fd_, &st); }) != 0) return PathErrno("stat", name_, errno);
  const std::size_t slash = name_.rfind('/');
  return FileStat(slash == std::string::npos ? name_ : name_.substr(slash + 1), st);
}

// fdatasync also writes the metadata needed to read the data back, such as a new size, but not the
// timestamps.
Error File::Sync() {
  if (IgnoringEintr([&] { return ::fdatasync(fd_); }) != 0) return PathErrno("sync", name_, errno);
  return {};
}

Error File::Chmod(mode_t perm) {
  if (IgnoringEintr([&] { return ::fchmod(fd_, perm); }) != 0) {
    return PathErrno("chmod", name_, errno);
  }
  return {};
}

Error File::Close() {
  // The member is cleared before the close, so a second Close reports EBADF and the destructor
  // cannot close a number that has since been given to another file.
  const int fd = fd_;
  fd_ = -1;
  // close(2) is not repeated: on Linux the descriptor is gone even when it reports EINTR.
  if (fd < 0 || ::close(fd) != 0) return PathErrno("close", name_, fd < 0 ? EBADF : errno);
  return {};
}

Result<std::unique_ptr<File>> File::OpenAt(const std::string& name, int flags, mode_t perm) const {
  const std::optional<std::string> within = WithinTop(name);
  if (!within) return PathErrno("OpenAt", name, kLeavesTheTop);
  flags |= O_CLOEXEC | O_LARGEFILE;
  // A single component has no directory on the way that could be swapped, so the caller's flags
  // alone decide about a link there.
  const int fd = within->find('/') == std::string::npos
                     ? ::openat(fd_, within->c_str(), flags, perm)
                     : OpenFollowingNoLink(fd_, *within, flags, perm);
  if (fd < 0) return PathErrno("OpenAt", name, errno);
  return std::make_unique<File>(fd, name);
}

// The mask drops the file type bits. The process's umask still applies, so an exact mode needs a
// Chmod afterwards.
Error File::MkdirAt(const std::string& name, mode_t mode) const {
  if (IgnoringEintr([&] { return ::mkdirat(fd_, name.c_str(), mode & 07777); }) != 0) {
    return PathErrno("MkdirAt", name, errno);
  }
  return {};
}

Error File::MknodAt(const std::string& name, mode_t mode, dev_t dev) const {
  // Whatever is not a character device is made a block device, so the mode passed in must be that
  // of a device.
  const mode_t type = S_ISCHR(mode) ? S_IFCHR : S_IFBLK;
  if (IgnoringEintr([&] { return ::mknodat(fd_, name.c_str(), type | (mode & 07777), dev); }) !=
      0) {
    return PathErrno("MknodAt", name, errno);
  }
  return {};
}

Result<std::string> File::ReadlinkAt(const std::string& name) const {
  auto last = ReachLastComponent(fd_, "ReadlinkAt", name);
  if (!last) return last.error();
  const LastComponent& link = **last;
  std::string buf(kReadlinkStartBytes, '\0');
  while (true) {
    const ssize_t n = IgnoringEintr(
        [&] { return ::readlinkat(link.dir, link.name.c_str(), buf.data(), buf.size()); });
    if (n < 0) return PathErrno("ReadlinkAt", name, errno);
    // readlinkat gives no sign of a cut, so only a result shorter than the buffer is known to be
    // whole: 4095 bytes are returned, 4096 lead to another try with 8192.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    // The target may have been cut: read again with room to spare.
    buf.assign(buf.size() * 2, '\0');
  }
}

// The target is stored as text and not looked up, so it need not exist.
Error File::SymlinkAt(const std::string& target, const std::string& name) const {
  if (IgnoringEintr([&] { return ::symlinkat(target.c_str(), fd_, name.c_str()); }) != 0) {
    return LinkError("SymlinkAt", target, name, ErrnoError(errno));
  }
  return {};
}

Result<FileStat> File::StatAt(const std::string& name) const {
  auto last = ReachLastComponent(fd_, "StatAt", name);
  if (!last) return last.error();
  const LastComponent& entry = **last;
  struct stat st {};
  // A name ending in "/" names the directory reached itself.
  const bool itself = entry.name.empty();
  if (IgnoringEintr([&] {
        // AT_EMPTY_PATH makes the empty path mean entry.dir; without it the call would fail with
        // ENOENT. A final link is described itself, not its target.
        return ::fstatat(entry.dir, itself ? "" : entry.name.c_str(), &st,
                         AT_SYMLINK_NOFOLLOW | (itself ? AT_EMPTY_PATH : 0));
      }) != 0) {
    return PathErrno("StatAt", name, errno);
  }
  // Without a slash rfind gives npos, and npos + 1 is 0, which takes the whole name.
  return FileStat(name.substr(name.rfind('/') + 1), st);
}

Error File::RemoveAt(const std::string& name) const {
  // An empty name counts as nothing to remove, which is a success.
  if (name.empty()) return {};
  if (name == ".") return PathErrno("RemoveAt", name, EINVAL);
  if (IgnoringEintr([&] { return ::unlinkat(fd_, name.c_str(), 0); }) == 0) return {};
  int code = errno;
  // Linux answers EISDIR when a directory is unlinked like a file. The second try removes it as a
  // directory, which works only when it is empty.
  if (code == EISDIR) {
    if (IgnoringEintr([&] { return ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR); }) == 0) {
      return {};
    }
    code = errno;
  }
  return PathErrno("RemoveAt", name, code);
}

// The first try settles files, links and empty directories. Only a directory with content is
// opened, emptied by recursion and tried again. What is already gone counts as removed, and the
// first child that fails ends the work.
Error File::RemoveAllAt(const std::string& name) const {
  Error err = RemoveAt(name);
  if (!err || HasErrno(err, ENOENT)) return {};
  // File systems may use either code for a directory that is not empty.
  if (!HasErrno(err, ENOTEMPTY) && !HasErrno(err, EEXIST)) {
    return PathError("RemoveAllAt", name, err);
  }
  // O_NOFOLLOW, so that a link put in the directory's place since the first try fails the open
  // instead of having its target emptied.
  auto dir = OpenAt(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (!dir) {
    if (HasErrno(dir.error(), ENOENT)) return {};
    // Takes the bare errno error out of OpenAt's path error, so that the message does not name the
    // operation and path twice.
    return PathError("RemoveAllAt", name, dir.error().Causes().front());
  }
  std::vector<DirEntry> entries;
  if (Error list_err = (*dir)->ReadDir(-1, entries)) {
    return PathError("RemoveAllAt", name, list_err);
  }
  for (const DirEntry& e : entries) {
    Error child = (*dir)->RemoveAllAt(e.Name());
    if (!child) continue;
    // The child's path is relative to this directory, so each level puts its own name in front: a
    // failure at c inside b inside a is reported for "a/b/c", with the operation that failed
    // there.
    if (const PathErrorInfo* pe = AsPathError(child)) {
      return PathError(pe->op, base::JoinPath({name, pe->path}), pe->cause);
    }
    return child;
  }
  // An entry created since the listing makes this fail with ENOTEMPTY, and there is no further
  // round.
  err = RemoveAt(name);
  if (!err || HasErrno(err, ENOENT)) return {};
  return err;
}

// An id of -1 leaves that owner or group as it is.
Error File::Chown(int uid, int gid) const {
  if (IgnoringEintr(
          [&] { return ::fchown(fd_, static_cast<uid_t>(uid), static_cast<gid_t>(gid)); }) != 0) {
    return PathErrno("chown", name_, errno);
  }
  return {};
}

Error File::ChTimes(timespec atime, timespec mtime) const {
  // Microsecond precision: the nanoseconds are cut towards the past.
  timespec times[2] = {atime, mtime};
  // 1999 becomes 1000. The nanoseconds count forward from tv_sec, so this cuts towards the past
  // for times before 1970 too.
  for (timespec& t : times) t.tv_nsec = t.tv_nsec / 1000 * 1000;
  if (IgnoringEintr([&] { return ::futimens(fd_, times); }) != 0) {
    return PathErrno("ChTimes", name_, errno);
  }
  return {};
}

// Appends until `entries` holds `count` in all, those already in it included, or to the end of the
// directory when `count` is 0 or less. What the kernel listed beyond that waits in pending_ for
// the next call.
Error File::ReadDir(int count, std::vector<DirEntry>& entries) {
  auto take = [&]() -> bool {  // true when the count is reached
    std::size_t n = pending_.size();
    // With a count of 10, 7 entries held and 5 pending, 3 are moved and 2 stay.
    if (count > 0) n = std::min(n, static_cast<std::size_t>(count) - entries.size());
    entries.insert(entries.end(), std::make_move_iterator(pending_.begin()),
                   std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(n)));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return count > 0 && entries.size() >= static_cast<std::size_t>(count);
  };
  if (take()) return {};
  std::vector<char> buf(kListingBufferBytes);
  while (!at_end_) {
    const long n =
        IgnoringEintr([&] { return ::syscall(SYS_getdents64, fd_, buf.data(), buf.size()); });
    if (n < 0) return PathErrno("readdirent", name_, errno);
    if (n == 0) {
      at_end_ = true;
      break;
    }
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf.data() + off);
      // Advanced before the entry is looked at, since the continue statements below skip the rest
      // of the body.
      off += d->d_reclen;
      const std::string entry_name(d->d_name);
      if (entry_name == "." || entry_name == "..") continue;
      EntryKind kind;
      switch (d->d_type) {
        case DT_REG:
          kind = EntryKind::kRegular;
          break;
        case DT_DIR:
          kind = EntryKind::kDirectory;
          break;
        case DT_LNK:
          kind = EntryKind::kSymlink;
          break;
        case DT_CHR:
          kind = EntryKind::kCharDevice;
          break;
        case DT_BLK:
          kind = EntryKind::kBlockDevice;
          break;
        case DT_FIFO:
          kind = EntryKind::kNamedPipe;
          break;
        case DT_SOCK:
          kind = EntryKind::kSocket;
          break;
        // Some file systems leave the type out of their listings, so it has to be looked up.
        case DT_UNKNOWN: {
          auto st = StatAt(entry_name);
          if (!st) {
            if (HasErrno(st.error(), ENOENT)) continue;  // gone since it was listed
            return st.error();
          }
          kind = st->Kind();
          break;
        }
        default:
          kind = EntryKind::kIrregular;
      }
      pending_.emplace_back(entry_name, kind, this, entry_name);
    }
    if (take()) return {};
  }
  take();
  return {};
}

// True sends opens down the component walk even where the kernel has openat2. The flag holds for
// the whole process until it is set back.
void TEST_SetWithoutOpenat2(bool without) { g_no_openat2 = without; }

}  // namespace agent::fscopy
