#pragma once
// The symbolic links of a backup that rsync's --safe-links passes over without a word: all that
// are absolute, and relative ones that climb above the top of the tree. The tree copy restores
// every link as it stands, so the rsync route puts back after rsync the absolute ones that lead
// into the destination (as the tree copy would), and names in a warning each link it leaves out
// because it leads out of the destination. Those stay out: rsync writes later names of the same
// run through a link it made, and the backup may be changed while the run reads it.

#include <sys/types.h>
#include <time.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/fscopy/parameters.h"

namespace agent::restoreenv::internal {

// Where a link at `path` (relative to the top of the tree, clean) with `target` leads once it is
// restored into `destination` (absolute).
enum class LinkReach {
  kWithinTree,        // relative, never above the top: rsync copies it
  kIntoDestination,   // absolute, inside the destination and without "..": put back after rsync
  kOutOfDestination,  // absolute elsewhere, empty or climbing above the top: left out
};
LinkReach ReachOf(std::string_view path, std::string_view target, std::string_view destination);

// A link of the backup that rsync leaves out but the destination is to hold.
struct AbsoluteLink {
  std::string path;  // relative to the top of the tree
  std::string target;
  uid_t uid = 0;
  gid_t gid = 0;
  timespec mtime{};
};

// The links below `params.Include` (the whole tree when it is empty) that rsync leaves out,
// passing over the paths `params.Exclude` names, as rsync is given them (`ExactRsyncPattern`), and
// everything below them; read following no link, so nothing outside the source is looked at. Each one that
// leads out of the destination is named in a warning ("Skipping the symbolic link %q -> %q: it
// leads out of <destination>"); the others are returned. A cancelled `ctx` stops the search with
// its error.
base::Result<std::vector<AbsoluteLink>> FindAbsoluteLinks(const base::ContextPtr& ctx,
                                                          const fscopy::Parameters& params);

// Makes each of `links` in `destination` as rsync makes a link: in place of a non-directory that
// stands there, with the owner `mapping` gives the source's (lchown) and its modification time;
// the directory that holds it keeps its times. Reached following no link. A link whose directory
// is missing (rsync did not make it) is left out with a warning. The first failure is returned.
base::Error PutBackAbsoluteLinks(const std::string& destination,
                                 const std::vector<AbsoluteLink>& links,
                                 const std::optional<fscopy::UserGroupMapping>& mapping);

}  // namespace agent::restoreenv::internal
