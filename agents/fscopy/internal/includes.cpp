/*
 * Builds the include tree one path component at a time and looks names up in it level by level.
 */
#include "agents/fscopy/internal/includes.h"

#include "agents/base/strings.h"

namespace agent::fscopy::internal {

void Includes::Add(std::string_view path) {
  PathNode* node = &tree_;
  for (const std::string_view component : base::Split(path, '/')) {
    PathNode* next = nullptr;
    for (auto& child : node->children) {
      if (child->name == component) {
        next = child.get();
        break;
      }
    }
    // Paths with a common start share nodes: a/b and a/c give one node a with two children.
    if (next == nullptr) {
      node->children.push_back(std::make_unique<PathNode>());
      next = node->children.back().get();
      next->name = std::string(component);
    }
    node = next;
  }
  node->children.push_back(std::make_unique<PathNode>());  // end marker
}

const PathNode* Includes::GetInclude(const PathNode* node, std::string_view name) const {
  // Answered before the null check, so a caller that holds no node yet can obtain the root.
  if (name == ".") return &tree_;
  if (node == nullptr) return nullptr;
  if (node->IsEndMarker()) return node;
  const PathNode* marker = nullptr;
  for (const auto& child : node->children) {
    if (child->name == name) return child.get();
    if (child->IsEndMarker()) marker = child.get();
  }
  return marker;
}

}  // namespace agent::fscopy::internal
