/*
 * Implements file access on POSIX calls, with whole-file helpers on top. OsFileSystem turns failed
 * calls into a SystemError naming the operation and path, which callers can test with Is; files it
 * opens come back as an OsFile that owns the descriptor. The helpers reach files only through the
 * FileSystem and File interfaces, so they work with other implementations too. Where another
 * system call runs between a failure and its report, errno is saved first.
 */
#include "agents/base/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "agents/base/safe_file.h"
#include "agents/base/write_all.h"

namespace agent::base {
namespace {

FileInfo InfoFromStat(const std::string& path, const struct stat& st) {
  FileInfo info;
  const auto slash = path.find_last_of('/');
  info.name = slash == std::string::npos ? path : path.substr(slash + 1);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.uid = st.st_uid;
  info.gid = st.st_gid;
  info.mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

class OsFile final : public File {
 public:
  OsFile(std::string name, int fd) : name_(std::move(name)), fd_(fd) {}
  ~OsFile() override {
    if (fd_ >= 0) ::close(fd_);
  }
  const std::string& Name() const override { return name_; }

  // Starts again when a signal interrupts the read before any byte arrives. A short count goes
  // back to the caller, who has to loop as ReadToEnd does.
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return SystemError("read", name_, errno);
    }
  }

  Error Write(std::span<const std::byte> data) override {
    return WriteAll(fd_, {reinterpret_cast<const char*>(data.data()), data.size()}, name_);
  }

  Result<std::int64_t> Seek(std::int64_t offset, int whence) override {
    const off_t pos = ::lseek(fd_, offset, whence);
    if (pos < 0) return SystemError("seek", name_, errno);
    return static_cast<std::int64_t>(pos);
  }

  Error Sync() override {
    if (::fsync(fd_) != 0) return SystemError("sync", name_, errno);
    return {};
  }

  Result<FileInfo> Stat() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return SystemError("stat", name_, errno);
    return InfoFromStat(name_, st);
  }

  Error Close() override {
    if (fd_ < 0) return SystemError("close", name_, EBADF);
    const int fd = fd_;
    // Cleared before the close so that neither a second Close nor the destructor closes this
    // number again, which may by then belong to another open file.
    fd_ = -1;
    // Linux releases the descriptor even when close reports an error; never retry it.
    if (::close(fd) != 0) return SystemError("close", name_, errno);
    return {};
  }

  int Fd() const override { return fd_; }

 private:
  std::string name_;
  int fd_;
};

// Deletes depth first, resolving name relative to dir_fd; shown serves only for error texts. Each
// level of nesting keeps one descriptor open. An entry missing at the first check or at the unlink
// is no failure.
Error RemoveAllAt(int dir_fd, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error() : SystemError("lstat", shown, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return SystemError("unlinkat", shown, errno);
    }
    return {};
  }
  // O_NOFOLLOW makes the open fail if the directory was swapped for a symbolic link after the
  // check above, instead of emptying the link's target.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return SystemError("open", shown, errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return SystemError("fdopendir", shown, e);
  }
  // Names are collected before anything is deleted, since removing entries during the scan could
  // affect what readdir returns.
  std::vector<std::string> children;
  while (dirent* ent = ::readdir(dir)) {
    const std::string child = ent->d_name;
    if (child != "." && child != "..") children.push_back(child);
  }
  Error first;
  for (const auto& child : children) {
    Error err = RemoveAllAt(::dirfd(dir), child, shown + "/" + child);
    // One failure does not stop the siblings from being removed. The first error is kept, and the
    // directory itself is then left in place.
    if (err && !first) first = err;
  }
  ::closedir(dir);
  if (first) return first;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return SystemError("unlinkat", shown, errno);
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<File>> OpenOsFile(const std::string& path, int flags, mode_t mode) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return std::unique_ptr<File>(std::make_unique<OsFile>(path, fd));
    if (errno != EINTR) return SystemError("open", path, errno);
  }
}

std::unique_ptr<File> OsFileFromFd(int fd, std::string name) {
  return std::make_unique<OsFile>(std::move(name), fd);
}

// This default and OpenOwnFile below pass path on unchanged, so an implementation that maps its
// paths elsewhere has to override both.
Result<std::unique_ptr<ReplacementFile>> FileSystem::CreateReplacement(const std::string& path,
                                                                       mode_t mode) {
  return CreateOsReplacement(path, mode);
}

Result<std::unique_ptr<File>> FileSystem::OpenOwnFile(const std::string& path) {
  return OpenOsOwnFile(path);
}

Result<std::unique_ptr<File>> OsFileSystem::OpenFile(const std::string& path, int flags,
                                                     mode_t mode) {
  return OpenOsFile(path, flags, mode);
}

Result<FileInfo> OsFileSystem::Stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SystemError("stat", path, errno);
  return InfoFromStat(path, st);
}

Result<FileInfo> OsFileSystem::Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SystemError("lstat", path, errno);
  return InfoFromStat(path, st);
}

Error OsFileSystem::Mkdir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) != 0) return SystemError("mkdir", path, errno);
  return {};
}

// Works from the outside in: for "/a/b" with "/a" missing it first calls itself for "/a", whose
// only slash is at index 0 and so ends the recursion, then makes "/a" and "/a/b". stat follows
// links, so a link to a directory counts as an existing one.
Error OsFileSystem::MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SystemError("mkdir", path, ENOTDIR);
  }
  // With a trailing slash left on, the parent of "/a/b/" would come out as "/a/b" itself.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const auto slash = trimmed.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = MkdirAll(trimmed.substr(0, slash), mode)) return err;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    const int e = errno;
    // Lost a race with another creator, or the path is a link to a directory.
    if (::stat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SystemError("mkdir", path, e);
  }
  return {};
}

// Tries unlink first and rmdir second, so the caller need not know the type. A directory with
// entries gets ENOTEMPTY from rmdir, which is reported and matches kExist.
Error OsFileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  const int unlink_errno = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  // rmdir of a non-directory says ENOTDIR on every system; then the unlink error is the real one.
  return SystemError("remove", path, errno == ENOTDIR ? unlink_errno : errno);
}

Error OsFileSystem::RemoveAll(const std::string& path) {
  if (path.empty()) return {};
  return RemoveAllAt(AT_FDCWD, path, path);
}

Error OsFileSystem::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return SystemError("rename", from + " " + to, errno);
  }
  return {};
}

Error OsFileSystem::Chmod(const std::string& path, mode_t mode) {
  if (::chmod(path.c_str(), mode) != 0) return SystemError("chmod", path, errno);
  return {};
}

Error OsFileSystem::Chown(const std::string& path, uid_t uid, gid_t gid) {
  if (::chown(path.c_str(), uid, gid) != 0) return SystemError("chown", path, errno);
  return {};
}

// Returns bare names, sorted because readdir promises no order. A link is described itself, not
// its target.
Result<std::vector<FileInfo>> OsFileSystem::ReadDir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  // On success the stream owns fd and closedir closes it; only the failure path below closes it
  // directly.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return SystemError("fdopendir", path, e);
  }
  std::vector<FileInfo> entries;
  Error err;
  while (dirent* ent = ::readdir(dir)) {
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while listing
      err = SystemError("lstat", path + "/" + name, errno);
      break;
    }
    entries.push_back(InfoFromStat(name, st));
  }
  ::closedir(dir);
  if (err) return err;
  std::sort(entries.begin(), entries.end(),
            [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return entries;
}

Result<std::string> OsFileSystem::ReadLink(const std::string& path) {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return SystemError("readlink", path, errno);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Result<std::string> OsFileSystem::RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return SystemError("realpath", path, errno);
  std::string out = resolved;
  std::free(resolved);
  return out;
}

Result<std::string> ReadToEnd(File& file, std::size_t limit) {
  std::string data;
  std::byte buf[64 * 1024];
  while (data.size() <= limit) {
    // One byte past the limit is enough to tell an over-long file.
    const std::size_t room = limit - data.size();
    // With limit 16, a 17-byte file is asked for 17 bytes and ends the loop at size 17; a 16-byte
    // file leaves room 0, so one more byte is requested and the 0 returned ends it. With the
    // default SIZE_MAX, room exceeds the buffer, so room + 1, which could overflow, is not
    // computed.
    auto n = file.Read(std::span(buf, room < sizeof buf ? room + 1 : sizeof buf));
    if (!n) return n.error();
    if (*n == 0) break;
    data.append(reinterpret_cast<const char*>(buf), *n);
  }
  return data;
}

Result<std::string> ReadFile(FileSystem& fs, const std::string& path) {
  auto file = fs.Open(path);
  if (!file) return file.error();
  auto data = ReadToEnd(**file);
  if (!data) return data.error();
  if (Error err = (*file)->Close()) return err;
  return data;
}

Result<std::string> ReadTenantFile(FileSystem& fs, const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the type check below is
  // reached; O_NOCTTY keeps a terminal from becoming the controlling one. O_NOFOLLOW covers only
  // the last component of the path.
  auto file = fs.OpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (!file) {
    const auto* e = As<Errno>(file.error());
    if (e != nullptr && e->code == ELOOP) return NewError(path + " is a symbolic link");
    return file.error();
  }
  // Asks the open file rather than the path, so the file checked is the file read.
  auto info = (*file)->Stat();
  if (!info) return info.error();
  if (!info->IsRegular()) return NewError(path + " is not a regular file");
  auto data = ReadToEnd(**file, max_bytes);
  (void)(*file)->Close();  // read-only: nothing to lose
  if (!data) return data.error();
  if (data->size() > max_bytes) {
    return NewError(fmt::format("{} is longer than {} bytes", path, max_bytes));
  }
  return data;
}

// mode matters only when the file is created; an existing one keeps its permissions. On an early
// return the File's destructor closes the descriptor.
Error WriteFile(FileSystem& fs, const std::string& path, std::string_view data, mode_t mode) {
  auto file = fs.OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!file) return file.error();
  if (Error err = (*file)->Write(data)) return err;
  if (Error err = (*file)->Sync()) return err;
  return (*file)->Close();
}

Error SyncPath(FileSystem& fs, const std::string& path, int flags) {
  auto file = fs.OpenFile(path, flags, 0);
  if (!file) return file.error();
  Error err = file.value()->Sync();
  // Close runs even after a failed sync, whose error then takes precedence.
  Error closed = file.value()->Close();
  return err ? err : closed;
}

}  // namespace agent::base
