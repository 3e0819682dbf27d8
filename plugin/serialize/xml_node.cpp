/*
 * Searches and edits the child list of one element.
 */
#include "plugin/serialize/xml_node.h"

XmlNode* XmlNode::FindChild(const std::string& name) const {
  for (const auto& child : Children) {
    if (child->Name == name) return child.get();
  }
  return nullptr;
}

void XmlNode::InsertChild(size_t position, std::unique_ptr<XmlNode> child) {
  child->Parent = this;
  // Children and texts must grow together: with two texts and one child, position 2 appends to
  // both lists.
  const size_t index = position == 0 ? 0 : position - 1;
  Children.insert(Children.begin() + static_cast<std::ptrdiff_t>(index), std::move(child));
  Text.insert(Text.begin() + static_cast<std::ptrdiff_t>(position), std::u16string());
}
