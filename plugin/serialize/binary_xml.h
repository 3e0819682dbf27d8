// Readers of binary XML ("BXML" followed by a version byte 1 or 2, a byte not interpreted and the
// root element), reporting through `xml_reader_interface`, and `binary_reader`, which builds the
// `XmlNode` tree from those reports.
//
// Integers are varints (7 bits a byte, least significant first, at most 5 bytes); names are ids
// defined on first use (id, length, bytes); strings are a length and UTF-8 (invalid sequences
// become U+FFFD). Version 1 element: name, attribute count (1 byte), attributes (name, string),
// text count t, text 0, then t - 1 times a child and a text. Version 2 element: name (id 0 ends
// a list), attributes until id 0 (name, varint v with low bit 0, v >> 1 UTF-8 bytes), then a text
// and repeatedly a child and a text until id 0 stands where a child would; a text is a varint v
// and v >> 1 bytes, UTF-8 with the low bit clear, raw bytes with it set.
//
// Bytes are read in bounded pieces as they arrive, so a cut-off document costs no allocation of
// its announced lengths; a short read leaves 0x40002 in the file's slot and fails the document.
// Elements nest at most `kMaxXmlDepth` deep.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "plugin/serialize/xml_node.h"

class i_file;

class xml_reader_interface {
 public:
  virtual ~xml_reader_interface() = default;
  virtual void OnStartDocument() {}
  virtual void OnEndDocument() {}
  virtual void OnStartElement(const std::string& /*name*/) {}
  virtual void OnEndElement() {}
  virtual void OnAttribute(const std::string& /*name*/, const std::u16string& /*value*/) {}
  virtual void OnText(const std::u16string& /*text*/) {}
  virtual void OnRawText(const std::string& /*bytes*/) {}
};

// Reads the document after "BXML" from `file`; true when a root element was read and the file's
// slot is clear.
bool ReadBinaryXmlDocument(xml_reader_interface& callbacks, i_file& file);

// Builds the tree into `root`: the first element replaces what `root` held; attributes keep the
// first value of a name; raw texts are dropped.
class binary_reader : public xml_reader_interface {
 public:
  explicit binary_reader(std::unique_ptr<XmlNode>& root) : root_(root) {}

  void OnStartDocument() override { tag_stack_.clear(); }
  void OnEndDocument() override;
  void OnStartElement(const std::string& name) override;
  void OnEndElement() override;
  void OnAttribute(const std::string& name, const std::u16string& value) override;
  void OnText(const std::u16string& text) override;

 private:
  std::unique_ptr<XmlNode>& root_;
  std::vector<XmlNode*> tag_stack_;  // the open elements, innermost last; owned by the tree
};
