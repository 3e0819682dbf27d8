#pragma once
// How rsync reads the patterns of its --exclude options. rsync checks each name it is given or
// meets alone; the route's own listing of a tree and its search for the links rsync leaves out
// read the patterns the same way, so that neither takes in what rsync leaves out.

#include <string>
#include <string_view>
#include <vector>

namespace agent::restoreenv::internal {

// Whether one of rsync's exclude `patterns` takes the entry at `path` (relative to the top of
// the tree, clean, without a leading "/"): a pattern without "/" matches the entry's name at any
// depth, one that starts with "/" the path from the top, any other a tail of the path (whole
// components), so also deeper in the tree; a final "/" limits it to directories; wildcards as
// fnmatch reads them ("*" never takes a "/"), and a backslash escapes only in a pattern that holds
// one.
bool ExcludedByRsync(const std::vector<std::string>& patterns, std::string_view path, bool is_dir);

// The pattern that has rsync exclude exactly the entry at `path` (relative to the top of the tree)
// and nothing deeper of the same name, as the tree copy excludes it: anchored at the top, its
// wildcard characters escaped. A bare name would also take every deeper entry so named (a site's
// own "mail" directory, say).
std::string ExactRsyncPattern(std::string_view path);
std::vector<std::string> ExactRsyncPatterns(const std::vector<std::string>& paths);

}  // namespace agent::restoreenv::internal
