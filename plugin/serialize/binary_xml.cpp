#include "plugin/serialize/binary_xml.h"

#include <algorithm>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_object.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/serialize/xml_document.h"

namespace {

constexpr int kMaxVarintBytes = 5;
// The largest piece read at once: memory follows the bytes that arrive, not announced lengths.
constexpr uint32_t kPieceBytes = 65536;

class xml_reader_core {
 public:
  xml_reader_core(i_file& file, xml_reader_interface& callbacks)
      : file_(file), callbacks_(callbacks) {}
  virtual ~xml_reader_core() = default;
  // Reads one element at `depth` (the root is 1) and reports it; false when none was read.
  virtual bool ReadElement(int32_t depth) = 0;

  bool Failed() const { return failed_ || file_.HasError(); }

 protected:
  // Up to `count` bytes; a short read leaves 0x40002 in the file's slot.
  std::string ReadBytes(uint32_t count) {
    std::string bytes;
    while (count > 0 && !file_.HasError()) {
      const uint32_t piece = std::min(count, kPieceBytes);
      const size_t old_size = bytes.size();
      bytes.resize(old_size + piece);
      uint32_t done = 0;
      file_.Read(bytes.data() + old_size, piece, &done);
      bytes.resize(old_size + done);
      if (done < piece && !file_.HasError()) SetFileObjectError(file_, MakeShortReadError());
      count -= piece;
    }
    return bytes;
  }

  uint8_t ReadByte() {
    const std::string byte = ReadBytes(1);
    return byte.empty() ? 0 : static_cast<uint8_t>(byte[0]);
  }

  uint32_t ReadVarint() {
    uint32_t value = 0;
    for (int index = 0; index < kMaxVarintBytes && !file_.HasError(); ++index) {
      const uint8_t byte = ReadByte();
      value |= static_cast<uint32_t>(byte & 0x7F) << (7 * index);
      if ((byte & 0x80) == 0) break;
    }
    return value;
  }

  // A name reference; with `end_marker_allowed`, id 0 sets `end` instead.
  std::string ReadName(bool end_marker_allowed, bool& end) {
    const uint32_t id = ReadVarint();
    end = end_marker_allowed && id == 0;
    if (end) return std::string();
    const auto known = names_.find(id);
    if (known != names_.end()) return known->second;
    std::string name = ReadBytes(ReadVarint());
    names_.emplace(id, name);
    return name;
  }

  std::u16string ReadUtf8Bytes(uint32_t count) {
    const std::string bytes = ReadBytes(count);
    std::u16string text;
    Utf8ToUtf16(text, bytes.data(), static_cast<uint32_t>(bytes.size()));
    return text;
  }

  std::u16string ReadUtf8String() { return ReadUtf8Bytes(ReadVarint()); }

  // A version 2 text: UTF-8, or raw bytes when the low bit of its length word is set.
  void ReadText() {
    const uint32_t word = ReadVarint();
    if ((word & 1) != 0) {
      callbacks_.OnRawText(ReadBytes(word >> 1));
    } else {
      callbacks_.OnText(ReadUtf8Bytes(word >> 1));
    }
  }

  // Refuses elements nested deeper than the limit.
  bool TooDeep(int32_t depth) {
    if (depth > kMaxXmlDepth) failed_ = true;
    return failed_;
  }

  i_file& file_;
  xml_reader_interface& callbacks_;
  std::map<uint32_t, std::string> names_;
  bool failed_ = false;
};

class xml_reader_binary_old : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;

  bool ReadElement(int32_t depth) override {
    if (TooDeep(depth)) return false;
    bool end = false;
    callbacks_.OnStartElement(ReadName(false, end));
    const uint8_t attributes = ReadByte();
    for (uint32_t i = 0; i < attributes && !Failed(); ++i) {
      const std::string name = ReadName(false, end);
      callbacks_.OnAttribute(name, ReadUtf8String());
    }
    // Every element has at least one text; without it the document is not well formed.
    const uint32_t texts = ReadVarint();
    if (texts == 0) failed_ = true;
    callbacks_.OnText(ReadUtf8String());
    for (uint32_t i = 1; i < texts && !Failed(); ++i) {
      if (!ReadElement(depth + 1)) break;
      callbacks_.OnText(ReadUtf8String());
    }
    callbacks_.OnEndElement();
    return true;
  }
};

class xml_reader_binary_new : public xml_reader_core {
 public:
  using xml_reader_core::xml_reader_core;

  bool ReadElement(int32_t depth) override {
    // The end marker closes the parent at its own depth, so it is read before the depth is judged.
    bool end = false;
    const std::string name = ReadName(true, end);
    if (end || TooDeep(depth)) return false;
    callbacks_.OnStartElement(name);
    while (!Failed()) {
      const std::string attribute = ReadName(true, end);
      if (end) break;
      // Raw bytes (the low bit) are for texts only: an attribute marked so is damage.
      const uint32_t word = ReadVarint();
      if ((word & 1) != 0) {
        failed_ = true;
        break;
      }
      callbacks_.OnAttribute(attribute, ReadUtf8Bytes(word >> 1));
    }
    if (!Failed()) ReadText();
    while (!Failed() && ReadElement(depth + 1)) ReadText();
    callbacks_.OnEndElement();
    return !Failed();
  }
};

}  // namespace

bool ReadBinaryXmlDocument(xml_reader_interface& callbacks, i_file& file) {
  uint8_t header[2] = {};
  for (uint8_t& byte : header) {
    uint32_t done = 0;
    file.Read(&byte, 1, &done);
    if (done != 1 && !file.HasError()) SetFileObjectError(file, MakeShortReadError());
  }
  std::unique_ptr<xml_reader_core> reader;
  if (header[0] == 1) {
    reader = std::make_unique<xml_reader_binary_old>(file, callbacks);
  } else if (header[0] == 2) {
    reader = std::make_unique<xml_reader_binary_new>(file, callbacks);
  } else {
    return false;
  }
  callbacks.OnStartDocument();
  const bool read = reader->ReadElement(1);
  callbacks.OnEndDocument();
  return read && !reader->Failed();
}

void binary_reader::OnEndDocument() { TARVO_SAFE_ASSERT(tag_stack_.empty()); }

void binary_reader::OnStartElement(const std::string& name) {
  auto element = std::make_unique<XmlNode>(name);
  XmlNode* opened = element.get();
  if (tag_stack_.empty()) {
    root_ = std::move(element);
  } else {
    XmlNode* parent = tag_stack_.back();
    parent->InsertChild(parent->Text.size(), std::move(element));
  }
  tag_stack_.push_back(opened);
}

void binary_reader::OnEndElement() {
  if (!tag_stack_.empty()) tag_stack_.pop_back();
}

// The readers report attributes and texts only inside an element; anything else is dropped.
void binary_reader::OnAttribute(const std::string& name, const std::u16string& value) {
  if (tag_stack_.empty()) {
    TARVO_SAFE_ASSERT(!tag_stack_.empty());
    return;
  }
  tag_stack_.back()->Attributes.emplace(name, value);
}

void binary_reader::OnText(const std::u16string& text) {
  if (tag_stack_.empty() || tag_stack_.back()->Text.empty()) {
    TARVO_SAFE_ASSERT(!tag_stack_.empty() && !tag_stack_.back()->Text.empty());
    return;
  }
  tag_stack_.back()->Text.back() = text;
}
