// The tokenizer of XML text: reads a file in pieces and hands out one token at a time, folding
// whitespace (unless keep-whitespace is on), decoding entities, character references and UTF-8,
// and skipping comments, processing instructions and a document type declaration. It tracks the
// line and column of each token's start (tab stops every 8 columns).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class i_file;

enum class XmlTokenKind {
  kEnd,              // end of input
  kError,            // no rule matched, bad UTF-8 or a character reference out of range
  kStartTag,         // "<name"
  kEndOfStartTag,    // ">"
  kEmptyElementEnd,  // "/>"
  kEndTag,           // "</name"
  kAttributeName,    // a name inside a tag
  kAttributeValue,   // "=" and the opening quote
  kText,             // character data
  kBinaryMarker,     // "BXML" at the very start: the file is positioned after it
};

class XmlTokenizer {
 public:
  explicit XmlTokenizer(i_file& file) : file_(file) {}

  // Scans the next token.
  void Next();

  XmlTokenKind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const std::u16string& text() const { return text_; }
  // Line (from 1) and column (from 0) of the current token's start.
  int32_t line() const { return line_; }
  int32_t column() const { return column_; }
  void set_keep_whitespace(bool keep) { keep_whitespace_ = keep; }

 private:
  enum class State { kStart, kContent, kTag, kDoubleQuoted, kSingleQuoted, kCdata };
  enum class Space { kClear, kPending, kSuppressed };

  // The byte `offset` bytes past the cursor, reading more when needed; -1 past the input (and
  // its terminating 0).
  int Peek(size_t offset);
  bool Matches(const char* literal);
  // Moves the token start to the cursor, counting lines and columns.
  void AdvancePosition();
  // Whether the bytes from the cursor form a name; its length goes to `length`.
  bool NameAt(size_t offset, size_t& length);

  // Each scans at the cursor; true when it produced a token.
  bool ScanStart();
  bool ScanContent();
  bool ScanTag();
  bool ScanValue(char quote);
  bool ScanCdata();
  // Skips to `terminator`; `in_doctype` refuses "[".
  bool SkipUntil(const char* terminator, bool in_doctype);
  bool ScanEntity();
  // A run of bytes up to a byte for which `stop` holds, decoded from UTF-8.
  template <typename Stop>
  bool ScanRun(Stop stop);
  bool NoMatch();
  bool Produce(XmlTokenKind kind);
  bool ProduceText(std::u16string text);

  i_file& file_;
  std::string buffer_;
  size_t start_ = 0;   // token start in the buffer
  size_t cursor_ = 0;  // next byte to scan
  bool end_of_input_ = false;
  State state_ = State::kStart;
  Space space_ = Space::kSuppressed;  // whitespace before the root is dropped
  bool keep_whitespace_ = false;
  int32_t line_ = 1;
  int32_t column_ = 0;

  XmlTokenKind kind_ = XmlTokenKind::kEnd;
  std::string name_;
  std::u16string text_;
};
