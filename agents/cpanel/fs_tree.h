#pragma once
// The top levels of one account's home directory as a tree of FSNode, for the per-account members
// of the metadata archive. Links are never followed: an entry's type comes from lstat, so a link
// to a directory is a leaf. Functions here share nothing; each call owns its tree.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"

namespace agent::cpanel {

struct FSNode {
  std::string Name;          // the entry's name; for the root, the last element of its path
  std::int64_t ModTime = 0;  // Unix seconds
  std::uint32_t Mode = 0;    // the raw st_mode of lstat: type and permission bits
  std::uint32_t Uid = 0;
  std::uint32_t Gid = 0;
  // A directory's entries: absent when it was not listed, empty when listing gave nothing.
  std::optional<std::vector<FSNode>> Items;
  std::string Link;        // a symbolic link's target text; empty otherwise
  std::int64_t Size = 0;   // -1 for a directory; for a link, the length of its target
  std::string PathToNode;  // full path; not written
  int Level = 0;           // depth below the root (root 0); not written
};

// Fills `node` from lstat (and readlink for a link) of node.PathToNode.
base::Error ProcessEntry(base::FileSystem& fs, FSNode& node);

// Lists `root` breadth first: the root's entries always, a directory at level L only while
// L < level_limit. Checks `ctx` before each entry ("stop traversing: <ctx error>"). A directory
// that cannot be read for lack of permission keeps no children; an entry that vanished between
// listing and lstat is left out with a warning.
base::Result<FSNode> Traverse(const base::ContextPtr& ctx, base::FileSystem& fs,
                              const std::string& root, int level_limit);

// Compact JSON with one-letter keys in byte order: g, i (directories only; null when not
// listed), l (links only), m, n, p, s (all but directories), u.
std::string MarshalJSON(const FSNode& node);

}  // namespace agent::cpanel
