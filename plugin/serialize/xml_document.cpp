/*
 * Builds an `XmlNode` tree from a token stream by recursive descent, one call per element, and
 * hands binary documents to a separate reader. `LoadXmlDocument` picks the path from the first
 * token; any other kind of first token fails with `root` null. The recursive calls share one
 * tokenizer, and on failure it stays where it stopped, because the reported position is read from
 * it afterwards.
 */
#include "plugin/serialize/xml_document.h"

#include "plugin/file/model/file_object.h"
#include "plugin/serialize/binary_xml.h"
#include "plugin/serialize/internal/xml_tokenizer.h"

namespace {

// Fills `element` from the token after its start-tag name up to its end; the tokenizer is left
// on the token after the element. `depth` counts the element itself (the root is 1).
bool ParseElementContent(XmlNode& element, XmlTokenizer& tokens, bool keep_whitespace,
                         int32_t depth) {
  for (;;) {
    switch (tokens.kind()) {
      case XmlTokenKind::kEmptyElementEnd:
        tokens.Next();
        return true;
      case XmlTokenKind::kAttributeName: {
        // Copied because the tokenizer moves on to the value before the name is used again.
        const std::string name = tokens.name();
        if (element.Attributes.count(name) != 0) return false;
        tokens.Next();
        if (tokens.kind() != XmlTokenKind::kAttributeValue) return false;
        tokens.Next();
        // The value may arrive as several text tokens, or as none, which stores an empty string.
        std::u16string value;
        for (; tokens.kind() == XmlTokenKind::kText; tokens.Next()) value += tokens.text();
        if (name == "xml:space" && value == u"preserve") {
          // The parameter is this call's own copy, so the setting reaches descendants but not the
          // parent. No value switches it off again: `default` inside `preserve` changes nothing.
          keep_whitespace = true;
          tokens.set_keep_whitespace(true);
        }
        element.Attributes.emplace(name, std::move(value));
        break;
      }
      case XmlTokenKind::kEndOfStartTag:
        tokens.Next();
        for (;;) {
          switch (tokens.kind()) {
            case XmlTokenKind::kText:
              element.Text.back() += tokens.text();
              tokens.Next();
              break;
            case XmlTokenKind::kStartTag: {
              // Deeper documents are refused rather than read by ever deeper recursion.
              if (depth >= kMaxXmlDepth) return false;
              // Child and text grow together, so `Text` stays one longer than `Children` and later
              // character data lands behind this child.
              element.Children.push_back(std::make_unique<XmlNode>(tokens.name(), &element));
              element.Text.emplace_back();
              XmlNode& child = *element.Children.back();
              tokens.Next();
              if (!ParseElementContent(child, tokens, keep_whitespace, depth + 1)) return false;
              // The child may have switched preserving on; this puts back the setting of the
              // current element.
              tokens.set_keep_whitespace(keep_whitespace);
              break;
            }
            case XmlTokenKind::kEndTag:
              if (tokens.name() != element.Name) return false;
              tokens.Next();
              if (tokens.kind() != XmlTokenKind::kEndOfStartTag) return false;
              tokens.Next();
              return true;
            default:
              return false;
          }
        }
      default:
        return false;
    }
  }
}

}  // namespace

bool LoadXmlDocument(std::unique_ptr<XmlNode>& root, i_file& file, int32_t& line, int32_t& column) {
  root.reset();
  XmlTokenizer tokens(file);
  tokens.Next();
  bool loaded = false;
  if (tokens.kind() == XmlTokenKind::kStartTag) {
    root = std::make_unique<XmlNode>(tokens.name());
    tokens.Next();
    // A complete root is not enough: `<a/><b/>` stops at the second start tag.
    loaded = ParseElementContent(*root, tokens, false, 1) && tokens.kind() == XmlTokenKind::kEnd &&
             !file.HasError();
  } else if (tokens.kind() == XmlTokenKind::kBinaryMarker) {
    binary_reader builder(root);
    loaded = ReadBinaryXmlDocument(builder, file);
    line = column = 1;
    return loaded;
  }
  line = tokens.line();
  // The tokenizer counts columns from 0, so that second tag, at 4, is reported as 5.
  column = tokens.column() + 1;
  return loaded;
}
