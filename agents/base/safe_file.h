#pragma once
// Files in places that other users can change. The agents run as root and read or write in
// directories that tenants own or may write in (/tmp, home directories, mount roots), so a
// tenant can plant a link, a FIFO or a file of their own at any name there. These helpers keep
// such plants from steering what root does:
//  - GuardedDir reaches a directory one component at a time. Links are followed, but once
//    the walk has entered a tenant's place (a directory or link owned by a user other than root
//    or this process's user) it may go on only into that same user's directories: a tenant's
//    link /home/web1/site -> /etc is refused, root's /home -> /data/home works.
//  - CreateOsReplacement makes a new file, owned by this process, beside the target; Commit
//    renames it over whatever entry stood there. That entry is never opened, read or followed,
//    and a write that fails leaves it as it was.
//  - OpenOsOwnFile reads only a regular file of this process's user, never through a final link
//    and never blocking on a FIFO.
//  - RemovePlanted clears a name of whatever another user left there.
// These take operating-system paths; FileSystem handles offer the same through
// CreateReplacement and OpenOwnFile. Stateless and thread-safe.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/base/unique_fd.h"

namespace agent::base {

// A path that leaves a tenant's place for another user's ("unsafe path").
extern const Error kUnsafePath;
// A file that is not this process's user's own regular file ("untrusted file").
extern const Error kUntrustedFile;

// Links followed in one walk at most; more fail with the system's "too many levels" error.
inline constexpr int kMaxGuardedLinks = 40;

// True for root and this process's effective user: the owners whose entries no tenant placed.
bool IsTrustedOwner(uid_t uid);

// A directory reached by the guarded walk, open read-only, with the tenant whose place it lies
// in (none while the walk stayed with trusted owners).
class GuardedDir {
 public:
  // The directory at `path` (cleaned first; relative to the working directory when not
  // absolute). Failures: the system error of the component that failed, named with `shown`
  // (`path` when empty); kUnsafePath for a step out of a tenant's place.
  static Result<GuardedDir> Open(const std::string& path, const std::string& shown = "");

  // The directory `name` (one component, never through a link) below this one, under the same
  // rule; failures are named with `shown`. With `made_here` (the caller has just made it), this
  // process's own directory is admitted in a tenant's place too.
  Result<GuardedDir> OpenChild(const std::string& name, const std::string& shown,
                               bool made_here = false) const;

  int Fd() const { return fd_.Get(); }
  UniqueFd Release() && { return std::move(fd_); }

 private:
  GuardedDir(UniqueFd fd, std::optional<uid_t> tenant) : fd_(std::move(fd)), tenant_(tenant) {}

  UniqueFd fd_;
  std::optional<uid_t> tenant_;
};

// A new file of mode `mode` (exactly: the umask does not narrow it) in the guarded directory of
// `path`, under a random hidden name; see ReplacementFile. `path` must name an entry, not "/".
Result<std::unique_ptr<ReplacementFile>> CreateOsReplacement(const std::string& path, mode_t mode);

// `path` opened read-only when it is a regular file owned by a trusted owner, in its guarded
// directory. Else kUntrustedFile (a link, a FIFO, another user's file...) or the system error.
Result<std::unique_ptr<File>> OpenOsOwnFile(const std::string& path);

// Removes what stands at `path` without following links: an entry that a trusted owner does not
// own goes with everything below it; a trusted one only as Remove takes it (no non-empty
// directory). Nothing at `path` is no error.
Error RemovePlanted(FileSystem& fs, const std::string& path);

}  // namespace agent::base
