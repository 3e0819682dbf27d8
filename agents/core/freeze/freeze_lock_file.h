#pragma once
// The freeze lock file: the decimal process id of the freeze child, no line end, mode 0600; when
// the freeze was given a hold id (one snapshot's name for its own hold), a line end and that id
// follow. Its existence means the database lock is held. The work directory is usually "/tmp",
// where anyone may plant a file, so the file is trusted only when it is a regular file (never
// through a symlink) owned by the agent's user (root) with mode 0600 and holding plain pid digits.
//
// Beside it, the expiry marker tells `thaw` that the hold ended before thaw came (its time-out,
// a lost database session, a failed unlock), and why; it passes the same trust checks. Beside the
// metadata archive, its owner file names the hold id of the freeze that wrote it, so that a thaw
// deletes only its own freeze's archive.
// Stateless functions; errors carry the file-system cause.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"

namespace agent::core {

inline constexpr mode_t kFreezeLockFileMode = 0600;

// A file at the lock file path that is not to be believed (wrong type, owner, mode or content).
extern const base::Error kUntrustedLockFile;

// The pid a lock file holds: digits only, no sign, no leading zero, no blanks, above 0.
base::Result<pid_t> ParseLockFilePid(std::string_view text);

// A hold id is 1 to 64 of [A-Za-z0-9._-], not starting with "-" (a flag the parser took for the
// id); empty stands for none. Fails with "invalid hold id ...", which quotes at most 64 bytes.
inline constexpr std::size_t kMaxHoldIdBytes = 64;
base::Error CheckHoldId(std::string_view id);

// What a lock file says: the freeze child and the hold id it was given (empty: none).
struct FreezeLock {
  pid_t pid = 0;
  std::string hold_id;
};

// Writes the pid (and the hold id, when not empty) atomically (a new file renamed over whatever
// entry was there), so a reader never sees a half-written file and a planted link, FIFO or file is
// replaced, never followed; another user's directory at the path is removed first.
base::Error WriteFreezeLockFile(base::FileSystem& fs, const std::string& path, pid_t pid,
                                std::string_view hold_id = {});

// Reads a trusted lock file. Not-exist errors match base::kNotExist; a file that fails the trust
// checks gives an error matching kUntrustedLockFile.
base::Result<FreezeLock> ReadFreezeLock(base::FileSystem& fs, const std::string& path);
// The same, the pid alone.
base::Result<pid_t> ReadFreezeLockFile(base::FileSystem& fs, const std::string& path);

// The path of the expiry marker that belongs to a lock file path.
std::string ExpiredMarkerPath(const std::string& lock_path);

// What the marker says: the freeze child's pid and why its hold ended, worded to follow
// "freeze session <pid> " in thaw's error.
struct HoldExpiry {
  pid_t pid = 0;
  std::string why;
  std::string hold_id;  // the hold's id, empty when it had none
};

// Writes the marker of `lock_path` as the lock file is written (atomically, mode 0600).
base::Error WriteHoldExpiry(base::FileSystem& fs, const std::string& lock_path,
                            const HoldExpiry& expiry);
// Reads a trusted marker of `lock_path`; errors as ReadFreezeLockFile's.
base::Result<HoldExpiry> ReadHoldExpiry(base::FileSystem& fs, const std::string& lock_path);

// The path of the owner file of a metadata archive path.
std::string MetadataOwnerPath(const std::string& meta_path);
// Writes the owner file of `meta_path` as the lock file is written.
base::Error WriteMetadataOwner(base::FileSystem& fs, const std::string& meta_path,
                               std::string_view hold_id);
// The hold id a trusted owner file of `meta_path` names; errors as ReadFreezeLockFile's.
base::Result<std::string> ReadMetadataOwner(base::FileSystem& fs, const std::string& meta_path);

}  // namespace agent::core
