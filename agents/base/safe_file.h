#pragma once
// Files in places that other users can change. The agents run as root and read or write in
// directories that tenants own or may write in (/tmp, home directories, mount roots), so a
// tenant can plant a link, a FIFO or a file of their own at any name there. These helpers keep
// such plants from steering what root does:
//  - OpenGuardedDir reaches a directory one component at a time. Links are followed, but once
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

// The directory at `path` (cleaned first; relative to the working directory when not absolute),
// open read-only. Failures: the system error of the component that failed, named with `path`;
// kUnsafePath for a step out of a tenant's place.
Result<UniqueFd> OpenGuardedDir(const std::string& path);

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
