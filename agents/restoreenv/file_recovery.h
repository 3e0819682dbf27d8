#pragma once
// The two routes that copy files out of a mounted backup into the host: the parallel tree sync,
// and rsync fed with the list of names on its standard input (NUL-terminated, so any byte but
// NUL may appear in a name), which can take the destination away from its owner while it runs.
// Plus the two checks the panel restores run on requested paths before they build a request.
// The rsync route leaves one feeder thread counted in the settings' `Wg`; everything else runs
// on the caller's thread.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/fscopy/parameters.h"
#include "agents/restoreenv/restore_config.h"
#include "agents/restoreenv/run_record.h"

namespace agent::restoreenv {

// Copies by the parallel sync when `ParallelRestore` is set, else by rsync, leaving the
// destination's owner and mode as they are while it copies.
base::Error RecoverFiles(const base::ContextPtr& ctx, base::FileSystem& fs,
                         const RestoreConfigBase& config, const fscopy::Parameters& params);
// RecoverFiles into a tenant's place: the rsync route makes the destination root-owned with mode
// 0700 while it copies, noted in the run's `record` when it keeps one (LockDestination).
base::Error RecoverFilesLocked(const base::ContextPtr& ctx, base::FileSystem& fs,
                               const RestoreConfigBase& config, const fscopy::Parameters& params,
                               RunRecord* record);

// The rsync route. rsync reads the backup through a daemon of the run's own, chrooted to the
// source directory (held open from the start), so a directory of the backup swapped for a link
// before or during the copy leads only to the backup's own files, never to the host's. A source
// that cannot be opened: "failed to open the backup directory: …". rsync runs in a session of
// its own, killed with this process (a parent-death signal) and ended as a whole group before the
// destination is given back, so none of its processes writes in the destination after that. Its
// temporary files go to a scratch directory of the run's own ("<dir>/.Velmora-rsync.XXXXXX" in the
// nearest directory at or above the destination that only root can change, on the destination's
// file system), never beside the files they become: what a killed run left there is removed by the
// destination's guard, or by the next run that picks the same directory. Without such a directory,
// or with another file system mounted below the destination (rsync would copy a finished file over
// the live one there instead of renaming it), rsync keeps them beside the files, as it does by
// default. A link comes back as the tree copy restores it when it leads into the destination: rsync
// (--safe-links) passes over the absolute ones, which are made after it; one that leads out of the
// destination (absolute elsewhere, or climbing above the top) stays out, named in a warning
// ("Skipping the symbolic link %q -> %q: it leads out of <destination>"). Without requested paths
// the route lists the whole source for rsync: an entry the listing cannot read fails the run
// ("walking <source> for rsync failed: …", naming the entry), unless the entry went while its
// directory was being listed, which the tree copy passes over too. What rsync wrote is on disk
// before the destination is given back and the copy reported done, as the tree copy leaves it
// (`internal/destination_flush.h`; "failed to sync the restored files: …"). A failed rsync:
// "rsync failed: Command '…' failed with '…'. Output: <rsync's standard error (else its standard
// output), at most 4 KiB>".
base::Error LegacyFileRecovery(base::FileSystem& fs, const RestoreConfigBase& config,
                               const base::ContextPtr& ctx, const fscopy::Parameters& params,
                               bool lock, RunRecord* record = nullptr);

// rsync's arguments for `params`; the source is the daemon's one module ("rsync://…").
std::vector<std::string> RsyncArgs(const fscopy::Parameters& params);

// Puts the destination back as it was; never fails (problems are logged).
using UnlockFunc = std::function<void()>;
// Names the process group of the copy writing in a locked destination (a new session whose
// leader is not reaped yet) and its scratch directory ("" for none): a death of this process then
// ends the group and removes the directory before the destination is given back.
using WatchFunc = std::function<void(pid_t group, const std::string& scratch)>;

// Takes the destination (made absolute) from its owner: owner the agent, mode 0700. No function
// and no error for a missing destination or for "/", which is never locked. On a failure after
// the state was recorded, the function comes with the error. A guard process gives the owner and
// mode back as soon as this process dies holding them (a kill runs no unlock); with a `record`,
// they are also noted there first, so the next run puts them back should the guard die too.
// `watch`, when given, is set beside `unlock`.
base::Error LockDestination(base::FileSystem& fs, const std::string& destination,
                            UnlockFunc& unlock, RunRecord* record = nullptr,
                            WatchFunc* watch = nullptr);

// The directory the absolute `paths` have in common, or the first of `homes` that holds it
// (compared by whole components); the paths are rewritten relative to it. "" for no paths.
std::string GetCommonPath(std::vector<std::string>& paths, const std::vector<std::string>& homes);

// The first path that is empty or holds "?", "*" or "..":
// "wrong format of the 'files' received: %q". Requested paths may not leave the tree they name.
base::Error VerifyFilesRestoreArg(const std::vector<std::string>& paths);

// The one form a requested path is checked and copied in: cleaned ("./a//b" is "a/b"), with a
// final "/" where its spelling names a directory ("a/", "a/.", "a//" are "a/"), absolute when
// given so. The copy tools read "link/." as the directory a link leads to, so no spelling but
// this one may reach them.
std::string RequestedPath(std::string_view path);

// Checks that each path exists below `base` (and `mapped` when given), and rewrites it in its
// RequestedPath form; directories get a final "/" in the caller's list. Unmapped paths must be
// absolute. Each component below `base` is looked at without following it: a link named last is
// taken as the link itself (no "/"), and a path that goes on past a link in the backup, or ends
// in "/" after one, is refused ("file validation failed: %q goes through the symbolic link
// <path> in the backup"), as the copy would resolve the link with the host's root.
base::Error ValidateFiles(base::FileSystem& fs, std::vector<std::string>& paths,
                          const std::string& base, const std::string& mapped);

}  // namespace agent::restoreenv
