#pragma once
// File: an open file or directory of the sync, with operations on names relative to it
// (openat and its siblings). Destination entries are reached only through such relative,
// single-component names, so a link planted inside the destination is never followed.
// Whoever opens a File owns it; the destructor closes a File that was not closed. A File is
// used by one task at a time. Interrupted calls are repeated (except OpenAt). Failures are
// path errors ("<op> <name>: <system text>") or link errors, with the system error as cause.

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"

namespace agent::fscopy {

// The kind of an entry as a listing reports it, without following a final link.
enum class EntryKind {
  kRegular,
  kDirectory,
  kSymlink,
  kCharDevice,
  kBlockDevice,
  kNamedPipe,
  kSocket,
  kIrregular,
};

EntryKind KindFromMode(mode_t mode);

// Metadata of one entry as StatAt reads it.
class FileStat {
 public:
  FileStat() = default;
  FileStat(std::string name, const struct stat& st);

  const std::string& Name() const { return name_; }
  std::int64_t Size() const { return sys_.st_size; }
  // Type bits, permission bits and the set-user-id, set-group-id and sticky flags.
  mode_t Mode() const { return sys_.st_mode; }
  // Seconds and nanoseconds, nanoseconds within [0, 1e9).
  timespec ModTime() const { return mod_time_; }
  bool IsDir() const { return S_ISDIR(sys_.st_mode); }
  EntryKind Kind() const { return KindFromMode(sys_.st_mode); }
  const struct stat& Sys() const { return sys_; }

 private:
  std::string name_;
  timespec mod_time_{};
  struct stat sys_ {};
};

class File;

// One entry of a listing. Its full metadata is read on demand relative to the File it is bound
// to, without following a final link; that File must outlive the entry.
class DirEntry {
 public:
  DirEntry(std::string name, EntryKind kind, const File* dir, std::string stat_name)
      : name_(std::move(name)), kind_(kind), dir_(dir), stat_name_(std::move(stat_name)) {}

  const std::string& Name() const { return name_; }
  EntryKind Kind() const { return kind_; }
  bool IsDir() const { return kind_ == EntryKind::kDirectory; }
  base::Result<FileStat> Info() const;

 private:
  std::string name_;
  EntryKind kind_;
  const File* dir_;
  std::string stat_name_;  // name relative to dir_ (a longer path for source entries)
};

class File {
 public:
  // Takes ownership of `fd`.
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // open(2) of a full path, close-on-exec and large-file added; path error "open".
  static base::Result<std::unique_ptr<File>> Open(const std::string& path, int flags, mode_t perm);

  const std::string& Name() const { return name_; }
  int Fd() const { return fd_; }

  base::Result<std::size_t> Read(std::span<std::byte> buf);
  base::Error Write(std::span<const std::byte> data);
  base::Result<std::int64_t> Seek(std::int64_t offset, int whence);
  base::Result<FileStat> Stat() const;
  // Flushes content to stable storage.
  base::Error Sync();
  base::Error Chmod(mode_t perm);
  // Closing twice fails with a path error whose cause is the bad-descriptor error.
  base::Error Close();

  // A name of more than one component (OpenAt, ReadlinkAt, StatAt) is resolved following no link
  // on the way, so that a directory of a source tree swapped for a link after it was listed
  // fails the call instead of leading out of the tree. In the names of the three, on every
  // kernel, ".." drops the component before it (taken by its text alone); one that would climb
  // above this directory fails the call with EXDEV, openat2's answer for leaving it.
  base::Result<std::unique_ptr<File>> OpenAt(const std::string& name, int flags, mode_t perm) const;
  // `mode`: permission bits and the three special flags.
  base::Error MkdirAt(const std::string& name, mode_t mode) const;
  // `mode`: type bits (character device, else block device), permission bits, special flags.
  base::Error MknodAt(const std::string& name, mode_t mode, dev_t dev) const;
  base::Result<std::string> ReadlinkAt(const std::string& name) const;
  base::Error SymlinkAt(const std::string& target, const std::string& name) const;
  base::Result<FileStat> StatAt(const std::string& name) const;
  // Removes a non-directory or an empty directory; a link itself, never its target.
  base::Error RemoveAt(const std::string& name) const;
  // Removes an entry and everything below it; a missing entry is no error.
  base::Error RemoveAllAt(const std::string& name) const;
  // -1 leaves that id unchanged.
  base::Error Chown(int uid, int gid) const;
  // Sets both times of the descriptor, truncated to microseconds.
  base::Error ChTimes(timespec atime, timespec mtime) const;
  // All entries for count <= 0, else at most `count`; the directory's own order. Entries read
  // before a failure are returned in `entries` beside the error.
  base::Error ReadDir(int count, std::vector<DirEntry>& entries);

 private:
  int fd_;
  std::string name_;
  std::vector<DirEntry> pending_;  // read from the kernel but not yet handed out
  bool at_end_ = false;
};

// Error helpers of this layer.
// The system error alone: its text is the system's description, with Errno attached.
base::Error ErrnoError(int code);
// "<op> <path>: <cause>"; the op, path and cause stay readable through AsPathError.
base::Error PathError(std::string op, std::string path, base::Error cause);
// "<op> <target> <name>: <cause>".
base::Error LinkError(std::string op, const std::string& target, const std::string& name,
                      base::Error cause);

struct PathErrorInfo {
  std::string op;
  std::string path;
  base::Error cause;
};
// The path error that `err` itself is (not one of its causes), or nullptr.
const PathErrorInfo* AsPathError(const base::Error& err);
// True when the system error `code` lies anywhere in err's cause chain.
bool HasErrno(const base::Error& err, int code);

// Resolves names of more than one component as on kernels without openat2 (Linux before 5.6).
void TEST_SetWithoutOpenat2(bool without);

}  // namespace agent::fscopy
