// `XmlNode`: one element of an XML tree read by `LoadXmlDocument`. A parent owns its children;
// `Text` holds one string more than `Children`: the character data before, between and after
// them. A plain structure, used by one thread at a time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

struct XmlNode {
  explicit XmlNode(std::string name, XmlNode* parent = nullptr)
      : Name(std::move(name)), Text(1), Parent(parent) {}

  // The first direct child named `name` (byte for byte), or null; borrowed.
  XmlNode* FindChild(const std::string& name) const;
  // Takes `child` over and puts it before text `position` (at the end when `position` is the
  // number of texts), with a new empty text after it.
  void InsertChild(size_t position, std::unique_ptr<XmlNode> child);

  std::string Name;
  std::map<std::string, std::u16string> Attributes;
  std::vector<std::unique_ptr<XmlNode>> Children;
  std::vector<std::u16string> Text;
  XmlNode* Parent;
};
