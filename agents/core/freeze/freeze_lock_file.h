#pragma once
// The freeze lock file: the decimal process id of the freeze child, no line end, mode 0600. Its
// existence means the database lock is held. The work directory is usually "/tmp", where anyone
// may plant a file, so the file is trusted only when it is a regular file (never through a
// symlink) owned by the agent's user (root) with mode 0600 and holding plain pid digits.
//
// Beside it, the expiry marker tells `thaw` that the hold ended before thaw came (its time-out,
// a lost database session, a failed unlock), and why; it passes the same trust checks.
// Stateless functions; errors carry the file-system cause.

#include <sys/types.h>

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

// Writes the pid atomically (a new file renamed over whatever entry was there), so a reader never
// sees a half-written file and a planted link, FIFO or file is replaced, never followed; another
// user's directory at the path is removed first.
base::Error WriteFreezeLockFile(base::FileSystem& fs, const std::string& path, pid_t pid);

// Reads a trusted lock file. Not-exist errors match base::kNotExist; a file that fails the trust
// checks gives an error matching kUntrustedLockFile.
base::Result<pid_t> ReadFreezeLockFile(base::FileSystem& fs, const std::string& path);

// The path of the expiry marker that belongs to a lock file path.
std::string ExpiredMarkerPath(const std::string& lock_path);

// What the marker says: the freeze child's pid and why its hold ended, worded to follow
// "freeze session <pid> " in thaw's error.
struct HoldExpiry {
  pid_t pid = 0;
  std::string why;
};

// Writes the marker of `lock_path` as the lock file is written (atomically, mode 0600).
base::Error WriteHoldExpiry(base::FileSystem& fs, const std::string& lock_path,
                            const HoldExpiry& expiry);
// Reads a trusted marker of `lock_path`; errors as ReadFreezeLockFile's.
base::Result<HoldExpiry> ReadHoldExpiry(base::FileSystem& fs, const std::string& lock_path);

}  // namespace agent::core
