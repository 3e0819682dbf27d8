#pragma once
// The include tree of a sync run: one node per path component of the include paths, an end
// marker (empty name, no children) below each included path. With no include path the root is
// itself an end marker and everything is included. Built before the run, then only read.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace agent::fscopy::internal {

struct PathNode {
  std::string name;  // one component; empty for the root and for end markers
  std::vector<std::unique_ptr<PathNode>> children;  // in the order added

  bool IsEndMarker() const { return name.empty() && children.empty(); }
};

class Includes {
 public:
  // `path` relative to the source root, in clean form.
  void Add(std::string_view path);
  // The node for entry `name` inside the directory whose node is `node`; nullptr when the entry
  // is not included. The name "." gives the root.
  const PathNode* GetInclude(const PathNode* node, std::string_view name) const;
  const PathNode* Root() const { return &tree_; }

 private:
  PathNode tree_;
};

}  // namespace agent::fscopy::internal
