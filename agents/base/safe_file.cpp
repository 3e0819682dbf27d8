/*
 * Reaches directories and files by descriptor, one path component at a time, checking owners on
 * the way. GuardedDir::Open does the walk, and OpenParent uses it to turn a path into a held
 * directory and a plain name. Creating a replacement and opening an own file act on that name
 * relative to the held descriptor, so a parent renamed or relinked later cannot redirect them. A
 * replacement keeps a temporary name until a commit renames it. RemovePlanted stands apart: it
 * works by path through the FileSystem it is given.
 */
#include "agents/base/safe_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "agents/base/path.h"
#include "agents/base/strings.h"

namespace agent::base {

const Error kUnsafePath = NewError("unsafe path");
const Error kUntrustedFile = NewError("untrusted file");

namespace {

// With O_NOFOLLOW a link in the last component fails to open, so callers must resolve links
// themselves.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kTempNameAttempts = 8;
// Room left in a 255-byte name for the hidden temporary name's dot and random suffix.
constexpr std::size_t kMaxTempBaseBytes = 200;

// One component still to walk. The end of a link's target is a step too: there the walk checks
// where the link led against the state from before the link.
struct Step {
  // Empty when link_end is set, as that step opens nothing.
  std::string name;
  std::string trail;  // the caller's path up to the component this step comes from
  bool link_end = false;
  // Set only on a link's end step: the tenant to restore there, the link's own owner already taken
  // into account.
  std::optional<uid_t> outer_tenant;
};

// Keeps ".." because link targets pass through here, and their ".." must be taken from the real
// directory, not cancelled on the text.
std::vector<std::string> Components(std::string_view path) {
  std::vector<std::string> parts;
  for (const std::string_view part : Split(path, '/')) {
    if (!part.empty() && part != ".") parts.emplace_back(part);
  }
  return parts;
}

// Uses `shown` only to name failures, so errors carry the caller's path rather than a single
// component.
Result<UniqueFd> OpenDirAt(int dir, const char* name, const std::string& shown) {
  for (;;) {
    const int fd = ::openat(dir, name, kDirFlags);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return SystemError("open", shown, errno);
  }
}

Result<struct stat> StatFd(int fd, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SystemError("stat", shown, errno);
  return st;
}

Result<std::string> ReadLinkAt(int dir, const std::string& name, const std::string& shown) {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
  if (n < 0) return SystemError("readlink", shown, errno);
  // readlinkat writes no terminating zero, so its count is the only mark of where the target ends.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// The tenant of a walk is the first owner met that is not trusted; from then on only that
// owner's entries may follow.
Error Admit(std::optional<uid_t>& tenant, uid_t owner, const std::string& path,
            const std::string& trail) {
  if (!tenant) {
    if (!IsTrustedOwner(owner)) tenant = owner;
    return {};
  }
  // Once a tenant is set, even root's entries are refused, since a tenant could otherwise lead the
  // walk back into root's places.
  if (owner == *tenant) return {};
  return WrapWithText(kUnsafePath, fmt::format("unsafe path {}: {} leads from uid {} to uid {}",
                                               path, trail, *tenant, owner));
}

std::string BaseName(const std::string& clean) {
  const auto slash = clean.find_last_of('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

// The guarded directory of `path` and the entry's name in it.
Result<std::pair<UniqueFd, std::string>> OpenParent(const std::string& path) {
  const std::string clean = CleanPath(path);
  const std::string name = BaseName(clean);
  // "/" leaves an empty name and ".." leaves "..": neither names an entry that could be created or
  // opened in a parent.
  if (path.empty() || name.empty() || name == "." || name == "..") {
    return SystemError("open", path, EINVAL);
  }
  auto dir = GuardedDir::Open(DirName(clean), path);
  if (!dir) return dir.error();
  return std::pair(std::move(*dir).Release(), name);
}

// Holds the parent directory open for its whole life, so the rename and the clean-up hit the
// directory that was checked. Destroying it without a successful rename discards the new file and
// leaves the old entry alone.
class OsReplacementFile final : public ReplacementFile {
 public:
  OsReplacementFile(UniqueFd dir, std::string temp, std::string name, std::string path, int fd)
      : dir_(std::move(dir)),
        temp_(std::move(temp)),
        name_(std::move(name)),
        file_(OsFileFromFd(fd, std::move(path))) {}
  ~OsReplacementFile() override {
    if (!renamed_) ::unlinkat(dir_.Get(), temp_.c_str(), 0);
  }

  const std::string& Name() const override { return file_->Name(); }
  Result<std::size_t> Read(std::span<std::byte> buf) override { return file_->Read(buf); }
  Error Write(std::span<const std::byte> data) override { return file_->Write(data); }
  Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    return file_->Seek(offset, whence);
  }
  Error Sync() override { return file_->Sync(); }
  Result<FileInfo> Stat() override { return file_->Stat(); }
  Error Close() override { return file_->Close(); }
  int Fd() const override { return file_->Fd(); }

  // Syncs the directory only; content that must be durable needs Sync before this. If the
  // directory sync fails, the rename has already happened, and a second call merely repeats the
  // sync.
  Error Commit() override {
    if (Error err = Rename()) return err;
    // The new name must survive a crash as the content does.
    if (::fsync(dir_.Get()) != 0) return SystemError("sync", DirName(Name()), errno);
    return {};
  }
  Error CommitUnsynced() override { return Rename(); }

 private:
  Error Rename() {
    // Closing comes before the rename so that an error reported by close still leaves the old
    // entry in place. A negative descriptor means there is nothing left to close.
    if (file_->Fd() >= 0) {
      if (Error err = file_->Close()) return err;
    }
    if (!renamed_) {
      if (::renameat(dir_.Get(), temp_.c_str(), dir_.Get(), name_.c_str()) != 0) {
        return SystemError("rename", Name(), errno);
      }
      renamed_ = true;
    }
    return {};
  }

  UniqueFd dir_;
  std::string temp_;
  std::string name_;
  std::unique_ptr<File> file_;
  // Stops a repeated commit from renaming again and the destructor from unlinking the temporary
  // name after it has been given up.
  bool renamed_ = false;
};

}  // namespace

bool IsTrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Works through a queue of steps, with `dir` as the directory reached so far and `tenant` as the
// owner the walk is bound to. A link puts its target's components at the front of the queue,
// followed by an end step that checks where they led.
Result<GuardedDir> GuardedDir::Open(const std::string& dir_path, const std::string& shown) {
  const std::string& path = shown.empty() ? dir_path : shown;
  if (dir_path.empty()) return SystemError("open", path, ENOENT);
  const std::string clean = CleanPath(dir_path);
  const bool absolute = clean.front() == '/';
  auto dir = OpenDirAt(AT_FDCWD, absolute ? "/" : ".", path);
  if (!dir) return dir.error();
  std::optional<uid_t> tenant;
  // A relative walk starts in the working directory, whose owner counts as well. With no tenant
  // set yet, Admit cannot fail, so its result is dropped.
  if (!absolute) {
    auto st = StatFd(dir->Get(), path);
    if (!st) return st.error();
    (void)Admit(tenant, st->st_uid, path, ".");
  }

  std::deque<Step> steps;
  std::string trail = absolute ? "" : ".";
  for (std::string& part : Components(clean)) {
    trail += "/" + part;
    steps.push_back({std::move(part), trail, false, std::nullopt});
  }
  // Counted over the whole walk, nested links included, so a link pointing to itself ends with
  // ELOOP instead of looping.
  int links = 0;
  while (!steps.empty()) {
    Step step = std::move(steps.front());
    steps.pop_front();
    if (step.link_end) {
      auto st = StatFd(dir->Get(), path);
      if (!st) return st.error();
      // Example: uid 1000's link to a directory of root's restores tenant 1000 here, finds uid 0
      // and is refused. If it ends in a directory of uid 1000, the walk goes on with that tenant.
      tenant = step.outer_tenant;
      if (Error err = Admit(tenant, st->st_uid, path, step.trail)) return err;
      continue;
    }
    struct stat st {};
    if (::fstatat(dir->Get(), step.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return SystemError("open", path, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxGuardedLinks) return SystemError("open", path, ELOOP);
      // Must run before the end step is queued: a tenant's link in root's sticky directory makes
      // that tenant the outer one, so the target must end in their place.
      if (Error err = Admit(tenant, st.st_uid, path, step.trail)) return err;
      auto target = ReadLinkAt(dir->Get(), step.name, path);
      if (!target) return target.error();
      if (target->empty()) return SystemError("open", path, ENOENT);
      // The target is walked afresh (its own ".." included, as the kernel takes it); where it
      // ends is then held against the state from before the link.
      steps.push_front({"", step.trail, true, tenant});
      const std::vector<std::string> parts = Components(*target);
      // Pushed in reverse to come out in order: for "a/b", b goes in first and then a, both ahead
      // of the end step.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        steps.push_front({*it, step.trail, false, std::nullopt});
      // Cleared so that an absolute target may pass through root's directories on its way back to
      // the tenant's.
      tenant.reset();
      // A relative target goes on from the current `dir`, the one that holds the link.
      if (target->front() == '/') {
        dir = OpenDirAt(AT_FDCWD, "/", path);
        if (!dir) return dir.error();
      }
      continue;
    }
    // Opened without following: a link swapped in since the stat fails here.
    auto next = OpenDirAt(dir->Get(), step.name.c_str(), path);
    if (!next) return next.error();
    // The owner is read from the opened descriptor, not from the earlier stat, so a directory
    // swapped in between is judged by its own owner.
    auto owner = StatFd(next->Get(), path);
    if (!owner) return owner.error();
    if (Error err = Admit(tenant, owner->st_uid, path, step.trail)) return err;
    dir = std::move(next);
  }
  return GuardedDir(std::move(*dir), tenant);
}

Result<GuardedDir> GuardedDir::OpenChild(const std::string& name, const std::string& shown,
                                         bool made_here) const {
  auto child = OpenDirAt(fd_.Get(), name.c_str(), shown);
  if (!child) return child.error();
  auto st = StatFd(child->Get(), shown);
  if (!st) return st.error();
  // Works on a copy, so opening one child does not change the rule for its siblings.
  std::optional<uid_t> tenant = tenant_;
  // The tenant is kept although the owner differs, so deeper children are still held to that
  // tenant unless they too were made here.
  if (made_here && st->st_uid == ::geteuid()) return GuardedDir(std::move(*child), tenant);
  if (Error err = Admit(tenant, st->st_uid, shown, shown)) return err;
  return GuardedDir(std::move(*child), tenant);
}

Result<std::unique_ptr<ReplacementFile>> CreateOsReplacement(const std::string& path, mode_t mode) {
  auto parent = OpenParent(path);
  if (!parent) return parent.error();
  auto& [dir, name] = *parent;
  std::random_device random;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    // At most 1 + 200 + 1 + 16 = 218 bytes, so even a 255-byte target name leaves a valid
    // temporary one.
    const std::string temp =
        fmt::format(".{}.{:08x}{:08x}", name.substr(0, kMaxTempBaseBytes), random(), random());
    // O_EXCL fails on an existing entry, links included, so this opens nothing but a file it has
    // just created.
    const int fd = ::openat(dir.Get(), temp.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      // A taken name or an interrupted open uses up one attempt, and the next attempt draws a new
      // name.
      if (errno == EEXIST || errno == EINTR) continue;
      return SystemError("open", path, errno);
    }
    // Built before the chmod so that a failure there unlinks the temporary file through the
    // destructor. Moving `dir` and `name` out inside the loop is fine because both paths below
    // return.
    auto file =
        std::make_unique<OsReplacementFile>(std::move(dir), temp, std::move(name), path, fd);
    // The umask may have taken bits away.
    if (::fchmod(fd, mode) != 0) return SystemError("chmod", path, errno);
    return std::unique_ptr<ReplacementFile>(std::move(file));
  }
  return SystemError("open", path, EEXIST);
}

// Every check on the file looks at the opened descriptor, so changing the name after the open
// cannot swap in another file.
Result<std::unique_ptr<File>> OpenOsOwnFile(const std::string& path) {
  auto parent = OpenParent(path);
  if (!parent) return parent.error();
  const auto& [dir, name] = *parent;
  const auto untrusted = [&](std::string_view why) {
    return WrapWithText(kUntrustedFile, fmt::format("untrusted file {}: {}", path, why));
  };
  // O_NONBLOCK: a FIFO swapped in after any check must not hang the open.
  int fd;
  do {
    fd = ::openat(dir.Get(), name.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // This is how O_NOFOLLOW reports a link as the last component; links higher up were already
    // handled by the guarded walk.
    if (errno == ELOOP) return untrusted("a symbolic link");
    return SystemError("open", path, errno);
  }
  auto file = OsFileFromFd(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SystemError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return untrusted("not a regular file");
  if (!IsTrustedOwner(st.st_uid)) return untrusted(fmt::format("owned by uid {}", st.st_uid));
  // A second name could be a tenant's hard link to a file of root's.
  if (st.st_nlink != 1) return untrusted(fmt::format("{} links", st.st_nlink));
  // Cleared only once the file is known to be regular, so that callers get an ordinary blocking
  // descriptor.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    return SystemError("fcntl", path, errno);
  }
  return file;
}

Error RemovePlanted(FileSystem& fs, const std::string& path) {
  // Lstat judges a link by its own owner, not by that of its target.
  auto info = fs.Lstat(path);
  if (!info) return Is(info.error(), kNotExist) ? Error() : info.error();
  if (!IsTrustedOwner(info->uid)) return fs.RemoveAll(path);
  Error err = fs.Remove(path);
  // The entry may vanish between the look and the removal, which counts as success as well.
  return Is(err, kNotExist) ? Error() : err;
}

}  // namespace agent::base
