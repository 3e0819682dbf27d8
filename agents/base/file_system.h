#pragma once
// The file-system handle through which the agents touch files, so tests can root a command in a
// temporary directory (BasePathFileSystem) or inject faults. Paths are plain byte strings.
// Implementations are thread-safe; a File is used by one thread at a time.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"

namespace agent::base {

struct FileInfo {
  std::string name;  // base name
  std::int64_t size = 0;
  mode_t mode = 0;  // st_mode: type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  std::chrono::system_clock::time_point mtime;

  bool IsDir() const { return S_ISDIR(mode); }
  bool IsRegular() const { return S_ISREG(mode); }
  bool IsSymlink() const { return S_ISLNK(mode); }
  mode_t Perm() const { return mode & 07777; }
};

class File {
 public:
  virtual ~File() = default;
  virtual const std::string& Name() const = 0;
  // Reads up to buf.size() bytes; 0 at end of file.
  virtual Result<std::size_t> Read(std::span<std::byte> buf) = 0;
  // Writes all of `data` or fails.
  virtual Error Write(std::span<const std::byte> data) = 0;
  Error Write(std::string_view text) {
    return Write(std::as_bytes(std::span<const char>(text.data(), text.size())));
  }
  virtual Result<std::int64_t> Seek(std::int64_t offset, int whence) = 0;
  virtual Error Sync() = 0;
  virtual Result<FileInfo> Stat() = 0;
  // Closing twice is an error; the destructor closes silently when Close was not called.
  virtual Error Close() = 0;
  // The descriptor, or -1 for files that have none.
  virtual int Fd() const = 0;
};

// A new file that takes the place of an entry only when committed (see safe_file.h). Until then
// the entry stays as it was; a file never committed is removed when the object goes.
class ReplacementFile : public File {
 public:
  // Closes the file when it is still open, renames it over the entry (whatever stood there but a
  // directory is replaced) and syncs the directory. May be called again after a failure.
  virtual Error Commit() = 0;
  // Commit without the directory's sync, for a file that means something only while the process
  // that wrote it runs (a crash of the machine ends that process too): the rename is not held up
  // by the disk.
  virtual Error CommitUnsynced() { return Commit(); }
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // "OsFs" or "BasePathFs" (callers that accept only these check it).
  virtual std::string Name() const = 0;
  // open(2) flags; O_CLOEXEC is always added.
  virtual Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags,
                                                 mode_t mode) = 0;
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
  virtual Result<FileInfo> Lstat(const std::string& path) = 0;
  virtual Error Mkdir(const std::string& path, mode_t mode) = 0;
  // Creates the directory and its missing parents; an existing directory is no error.
  virtual Error MkdirAll(const std::string& path, mode_t mode) = 0;
  virtual Error Remove(const std::string& path) = 0;
  // Removes the path and everything below it; a missing path is no error.
  virtual Error RemoveAll(const std::string& path) = 0;
  virtual Error Rename(const std::string& from, const std::string& to) = 0;
  virtual Error Chmod(const std::string& path, mode_t mode) = 0;
  virtual Error Chown(const std::string& path, uid_t uid, gid_t gid) = 0;
  virtual Result<std::vector<FileInfo>> ReadDir(const std::string& path) = 0;
  virtual Result<std::string> ReadLink(const std::string& path) = 0;
  // The real operating-system path behind `path` (the base path joined, for BasePathFs).
  virtual Result<std::string> RealPath(const std::string& path) = 0;

  // A new private file, owned by this process, that Commit puts in place of whatever entry
  // stands at `path`; the directory is reached with GuardedDir (safe_file.h).
  virtual Result<std::unique_ptr<ReplacementFile>> CreateReplacement(const std::string& path,
                                                                     mode_t mode);
  // `path` for reading, only when it is a regular file of this process's user reached without a
  // link planted by another user (OpenOsOwnFile, safe_file.h).
  virtual Result<std::unique_ptr<File>> OpenOwnFile(const std::string& path);

  Result<std::unique_ptr<File>> Open(const std::string& path) {
    return OpenFile(path, O_RDONLY, 0);
  }
};

// The operating system's file system.
class OsFileSystem final : public FileSystem {
 public:
  std::string Name() const override { return "OsFs"; }
  Result<std::unique_ptr<File>> OpenFile(const std::string& path, int flags, mode_t mode) override;
  Result<FileInfo> Stat(const std::string& path) override;
  Result<FileInfo> Lstat(const std::string& path) override;
  Error Mkdir(const std::string& path, mode_t mode) override;
  Error MkdirAll(const std::string& path, mode_t mode) override;
  Error Remove(const std::string& path) override;
  Error RemoveAll(const std::string& path) override;
  Error Rename(const std::string& from, const std::string& to) override;
  Error Chmod(const std::string& path, mode_t mode) override;
  Error Chown(const std::string& path, uid_t uid, gid_t gid) override;
  Result<std::vector<FileInfo>> ReadDir(const std::string& path) override;
  Result<std::string> ReadLink(const std::string& path) override;
  Result<std::string> RealPath(const std::string& path) override;
};

// A File over a descriptor it owns.
Result<std::unique_ptr<File>> OpenOsFile(const std::string& path, int flags, mode_t mode);
// A File that takes over `fd`, named `name`.
std::unique_ptr<File> OsFileFromFd(int fd, std::string name);

// Whole-file helpers.
Result<std::string> ReadFile(FileSystem& fs, const std::string& path);
// Reads `file` from its offset to its end, stopping once more than `limit` bytes are in: a result
// longer than `limit` means the file is too.
Result<std::string> ReadToEnd(File& file, std::size_t limit = SIZE_MAX);
// The content of a small regular file in a tree that others can write, such as a tenant's home
// or a backup of one: a symbolic link is not followed, a FIFO or device is refused before it can
// hang or flood the reader, and a file longer than `max_bytes` is an error. A missing file
// matches kNotExist.
Result<std::string> ReadTenantFile(FileSystem& fs, const std::string& path, std::size_t max_bytes);
// Creates or truncates; a failed write, sync or close fails the call.
Error WriteFile(FileSystem& fs, const std::string& path, std::string_view data, mode_t mode);

// Opens `path` with `flags` (O_RDONLY; with O_DIRECTORY for a directory, whose names are then on
// disk), syncs and closes it; the first error.
Error SyncPath(FileSystem& fs, const std::string& path, int flags);

}  // namespace agent::base
