/*
 * Turns the bytes of an i_file into XML tokens with a small state machine. Next moves the token
 * start to the cursor and runs the scanner chosen by state_; a scanner returns true once it has
 * set a token, and false when it only consumed input or switched state, which sends the loop round
 * again. Scanners reach input through Peek, which may refill and shift buffer_, so positions are
 * kept as offsets from cursor_. space_ carries folded whitespace from one scanner call to the next
 * until a text, tag or quote settles it.
 */
#include "plugin/serialize/internal/xml_tokenizer.h"

#include <cstring>

#include "plugin/file/model/file_object.h"

namespace {

constexpr uint32_t kFirstReadBytes = 4;  // just enough to tell "BXML" from text
constexpr uint32_t kReadBytes = 32768;
constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// These tests take an int so that the -1 Peek gives past the input falls in no class and ends
// every loop over them.
bool IsWhitespace(int b) { return b == '\t' || b == '\n' || b == '\r' || b == ' '; }
bool IsNameStart(int b) {
  return b == ':' || b == '_' || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
}
bool IsNameChar(int b) { return IsNameStart(b) || b == '-' || b == '.' || (b >= '0' && b <= '9'); }
bool IsContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

// Code points above 0xFFFF become a surrogate pair: 0x1F600 gives 0xD800 + (0xF600 >> 10) = 0xD83D
// and 0xDC00 + 0x200 = 0xDE00. The low half needs no subtraction because the low ten bits of
// 0x10000 are zero.
void AppendCodePoint(std::u16string& text, uint32_t code_point) {
  if (code_point <= 0xFFFF) {
    text.push_back(static_cast<char16_t>(code_point));
    return;
  }
  text.push_back(static_cast<char16_t>(0xD800 + ((code_point - 0x10000) >> 10)));
  text.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
}

// Decodes the UTF-8 forms XML text may hold; on failure `failed_at` is the offset of the sequence.
bool DecodeUtf8(const unsigned char* bytes, size_t length, std::u16string& text,
                size_t& failed_at) {
  size_t i = 0;
  while (i < length) {
    const unsigned char b = bytes[i];
    size_t extra = 0;
    uint32_t code_point = 0;
    bool valid = true;
    if (b == 0x09 || b == 0x0A || b == 0x0D || (b >= 0x20 && b <= 0x7F)) {
      code_point = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      code_point = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      code_point = b & 0x0F;
      if (i + 1 < length) {
        const unsigned char second = bytes[i + 1];
        // The second byte has a narrower range after two lead bytes: below A0 after E0 would be an
        // overlong form, and above 9F after ED a surrogate half.
        valid = (b == 0xE0)   ? second >= 0xA0 && second <= 0xBF
                : (b == 0xED) ? second >= 0x80 && second <= 0x9F
                              : IsContinuation(second);
      }
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      code_point = b & 0x07;
      if (i + 1 < length) {
        const unsigned char second = bytes[i + 1];
        // Likewise, below 90 after F0 is overlong and above 8F after F4 would pass 0x10FFFF.
        valid = (b == 0xF0)   ? second >= 0x90 && second <= 0xBF
                : (b == 0xF4) ? second >= 0x80 && second <= 0x8F
                              : IsContinuation(second);
      }
    } else {
      valid = false;
    }
    // Past the end means the sequence was cut short.
    if (!valid || i + extra >= length) {
      failed_at = i;
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      if (!IsContinuation(bytes[i + k])) {
        failed_at = i;
        return false;
      }
      // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
      // 0x20AC.
      code_point = (code_point << 6) | (bytes[i + k] & 0x3F);
    }
    if (code_point == 0xFFFE || code_point == 0xFFFF) {
      failed_at = i;
      return false;
    }
    AppendCodePoint(text, code_point);
    i += extra + 1;
  }
  return true;
}

}  // namespace

int XmlTokenizer::Peek(size_t offset) {
  while (cursor_ + offset >= buffer_.size()) {
    if (end_of_input_) return -1;
    // Bytes before the token start are no longer needed.
    buffer_.erase(0, start_);
    cursor_ -= start_;
    start_ = 0;
    // The start state asks only for what is missing from the first four bytes, so that after
    // "BXML" the file stands right behind the marker. If a read brings just 2 bytes, the next one
    // asks for 2.
    const uint32_t wanted = state_ == State::kStart && buffer_.size() < kFirstReadBytes
                                ? kFirstReadBytes - static_cast<uint32_t>(buffer_.size())
                                : kReadBytes;
    const size_t old_size = buffer_.size();
    buffer_.resize(old_size + wanted);
    uint32_t done = 0;
    file_.Read(buffer_.data() + old_size, wanted, &done);
    buffer_.resize(old_size + done);
    if (done == 0) {
      end_of_input_ = true;
      // No scanner accepts a 0 byte, so each of them stops here and NoMatch can report the end of
      // input.
      buffer_.push_back('\0');
    }
  }
  return static_cast<unsigned char>(buffer_[cursor_ + offset]);
}

bool XmlTokenizer::Matches(const char* literal) {
  for (size_t i = 0; literal[i] != 0; ++i) {
    if (Peek(i) != static_cast<unsigned char>(literal[i])) return false;
  }
  return true;
}

// Columns count bytes, not characters. A tab moves to the next multiple of 8: column 3 becomes 8,
// and column 8 becomes 16.
void XmlTokenizer::AdvancePosition() {
  for (; start_ < cursor_; ++start_) {
    const char b = buffer_[start_];
    if (b == '\t') {
      column_ = (column_ | 7) + 1;
    } else if (b == '\n') {
      ++line_;
      column_ = 0;
    } else {
      ++column_;
    }
  }
}

bool XmlTokenizer::NameAt(size_t offset, size_t& length) {
  if (!IsNameStart(Peek(offset))) return false;
  length = 1;
  while (IsNameChar(Peek(offset + length))) ++length;
  return true;
}

void XmlTokenizer::Next() {
  name_.clear();
  text_.clear();
  for (;;) {
    AdvancePosition();
    bool produced = false;
    switch (state_) {
      case State::kStart:
        produced = ScanStart();
        break;
      case State::kContent:
        produced = ScanContent();
        break;
      case State::kTag:
        produced = ScanTag();
        break;
      case State::kDoubleQuoted:
        produced = ScanValue('"');
        break;
      case State::kSingleQuoted:
        produced = ScanValue('\'');
        break;
      case State::kCdata:
        produced = ScanCdata();
        break;
    }
    if (produced) return;
  }
}

bool XmlTokenizer::Produce(XmlTokenKind kind) {
  kind_ = kind;
  return true;
}

// A pending run of whitespace becomes one leading space. In "<a>  x  y </a>" the first run is
// suppressed by the start tag, so the texts are "x" and " y", and the run before the end tag is
// dropped.
bool XmlTokenizer::ProduceText(std::u16string text) {
  if (space_ == Space::kPending) text.insert(text.begin(), u' ');
  space_ = Space::kClear;
  text_ = std::move(text);
  return Produce(XmlTokenKind::kText);
}

// Nothing matches here: one byte is consumed. Past the last byte of the input (the 0 appended
// at its end) that is the end of input, anywhere else an error.
bool XmlTokenizer::NoMatch() {
  // At the very end there is nothing left to consume, so repeated calls keep giving kEnd.
  if (cursor_ < buffer_.size()) ++cursor_;
  if (end_of_input_ && cursor_ >= buffer_.size()) return Produce(XmlTokenKind::kEnd);
  return Produce(XmlTokenKind::kError);
}

bool XmlTokenizer::ScanStart() {
  if (Matches("BXML")) {
    cursor_ += 4;
    return Produce(XmlTokenKind::kBinaryMarker);
  }
  state_ = State::kContent;
  if (Matches("\xEF\xBB\xBF")) cursor_ += 3;
  return false;
}

bool XmlTokenizer::ScanContent() {
  const int c = Peek(0);
  if (IsWhitespace(c)) {
    size_t n = 0;
    while (IsWhitespace(Peek(n))) ++n;
    const std::string run = buffer_.substr(cursor_, n);
    cursor_ += n;
    if (keep_whitespace_) return ProduceText(std::u16string(run.begin(), run.end()));
    if (space_ == Space::kClear) space_ = Space::kPending;
    return false;
  }
  if (c == '&') return ScanEntity();
  if (c >= 0x21 && c != '<') {
    return ScanRun([](int b) { return b <= 0x20 || b == '&' || b == '<'; });
  }
  if (c != '<') return NoMatch();

  size_t length = 0;
  const bool start_tag = NameAt(1, length);
  const bool cdata = !start_tag && Matches("<![CDATA[");
  // Text and a following child or CDATA section stay apart: "a <b>" gives "a", " " and then the
  // start tag. ProduceText clears space_, so the next call gets past this test.
  if ((start_tag || cdata) && space_ == Space::kPending) {
    // The folded whitespace goes out first; the "<" waits for the next token.
    return ProduceText(std::u16string());
  }
  if (start_tag) {
    name_ = buffer_.substr(cursor_ + 1, length);
    cursor_ += 1 + length;
    space_ = Space::kSuppressed;
    state_ = State::kTag;
    return Produce(XmlTokenKind::kStartTag);
  }
  if (cdata) {
    cursor_ += 9;
    space_ = Space::kClear;
    state_ = State::kCdata;
    return false;
  }
  if (Peek(1) == '/' && NameAt(2, length)) {
    name_ = buffer_.substr(cursor_ + 2, length);
    cursor_ += 2 + length;
    // Whitespace after an end tag counts again, so "</a> <b>" has a " " text between the tags.
    space_ = Space::kClear;
    state_ = State::kTag;
    return Produce(XmlTokenKind::kEndTag);
  }
  // The skipped constructs leave space_ alone, so whitespace on both sides of a comment folds into
  // a single space.
  if (Matches("<?")) {
    cursor_ += 2;
    return SkipUntil("?>", false);
  }
  if (Matches("<!--")) {
    cursor_ += 4;
    return SkipUntil("-->", false);
  }
  if (Matches("<!DOCTYPE") && IsWhitespace(Peek(9))) {
    cursor_ += 10;
    return SkipUntil(">", true);
  }
  return NoMatch();
}

bool XmlTokenizer::SkipUntil(const char* terminator, bool in_doctype) {
  for (;;) {
    if (Matches(terminator)) {
      cursor_ += std::strlen(terminator);
      return false;
    }
    const int b = Peek(0);
    const bool allowed = b == '\t' || b == '\n' || b == '\r' || b >= 0x20;
    if (!allowed || (in_doctype && b == '[')) {
      // Moves the reported position from the start of the construct to the byte that stopped the
      // skip.
      AdvancePosition();
      return NoMatch();
    }
    ++cursor_;
  }
}

bool XmlTokenizer::ScanTag() {
  const int c = Peek(0);
  if (IsWhitespace(c)) {
    while (IsWhitespace(Peek(0))) ++cursor_;
    return false;
  }
  if (c == '/' && Peek(1) == '>') {
    cursor_ += 2;
    state_ = State::kContent;
    space_ = Space::kClear;
    return Produce(XmlTokenKind::kEmptyElementEnd);
  }
  // Ends start tags and end tags alike. space_ stays as the tag set it: suppressed after a start
  // tag, clear after an end tag.
  if (c == '>') {
    ++cursor_;
    state_ = State::kContent;
    return Produce(XmlTokenKind::kEndOfStartTag);
  }
  size_t length = 0;
  if (NameAt(0, length)) {
    name_ = buffer_.substr(cursor_, length);
    cursor_ += length;
    return Produce(XmlTokenKind::kAttributeName);
  }
  // The "=", whitespace after it and the opening quote form one token. Without a quote, NoMatch
  // consumes the "=" alone.
  if (c == '=') {
    size_t n = 1;
    while (IsWhitespace(Peek(n))) ++n;
    const int quote = Peek(n);
    if (quote == '"' || quote == '\'') {
      cursor_ += n + 1;
      state_ = quote == '"' ? State::kDoubleQuoted : State::kSingleQuoted;
      space_ = Space::kSuppressed;
      return Produce(XmlTokenKind::kAttributeValue);
    }
  }
  return NoMatch();
}

// The value follows kAttributeValue as zero or more kText tokens, and the closing quote gives no
// token. Whitespace is trimmed at both ends and folded inside, whatever keep_whitespace_ says: " a
// b " arrives as "a" and " b".
bool XmlTokenizer::ScanValue(char quote) {
  const int c = Peek(0);
  if (c == quote) {
    ++cursor_;
    state_ = State::kTag;
    space_ = Space::kSuppressed;
    return false;
  }
  if (IsWhitespace(c)) {
    while (IsWhitespace(Peek(0))) ++cursor_;
    if (space_ == Space::kClear) space_ = Space::kPending;
    return false;
  }
  if (c == '&') return ScanEntity();
  if (c >= 0x21 && c != '<') {
    return ScanRun([quote](int b) { return b <= 0x20 || b == '&' || b == '<' || b == quote; });
  }
  return NoMatch();
}

// The section ends with an empty text, so even an empty one yields a kText. "]" goes out alone
// because it may begin "]]>", and dropping "\r" turns a CR LF pair into a plain line feed.
bool XmlTokenizer::ScanCdata() {
  if (Matches("]]>")) {
    cursor_ += 3;
    state_ = State::kContent;
    return ProduceText(std::u16string());
  }
  const int c = Peek(0);
  if (c == ']' || c == '\t' || c == '\n') {
    ++cursor_;
    return ProduceText(std::u16string(1, static_cast<char16_t>(c)));
  }
  if (c == '\r') {
    ++cursor_;
    return false;
  }
  if (c >= 0x20) return ScanRun([](int b) { return b < 0x20 || b == ']'; });
  return NoMatch();
}

bool XmlTokenizer::ScanEntity() {
  static const struct {
    const char* reference;
    char16_t character;
  } kNamed[] = {
      {"&lt;", u'<'}, {"&gt;", u'>'}, {"&amp;", u'&'}, {"&apos;", u'\''}, {"&quot;", u'"'}};
  for (const auto& named : kNamed) {
    if (Matches(named.reference)) {
      cursor_ += std::strlen(named.reference);
      return ProduceText(std::u16string(1, named.character));
    }
  }
  // For "&#x41;" the digits start at offset 3, value becomes 4 and then 0x41, and the ";" at
  // offset 5 moves the cursor by 6. An unknown name or a missing ";" consumes just the "&".
  if (Peek(1) != '#') return NoMatch();
  const bool hex = Peek(2) == 'x';
  const uint32_t base = hex ? 16 : 10;
  size_t i = hex ? 3 : 2;
  uint32_t value = 0;
  size_t digits = 0;
  for (;; ++i, ++digits) {
    const int b = Peek(i);
    int digit = -1;
    if (b >= '0' && b <= '9') digit = b - '0';
    if (hex && b >= 'a' && b <= 'f') digit = b - 'a' + 10;
    if (hex && b >= 'A' && b <= 'F') digit = b - 'A' + 10;
    if (digit < 0) break;
    // Saturates: any value beyond the last code point is refused alike.
    value = value > kMaxCodePoint ? value : value * base + static_cast<uint32_t>(digit);
  }
  if (digits == 0 || Peek(i) != ';') return NoMatch();
  cursor_ += i + 1;
  if (value > kMaxCodePoint) return Produce(XmlTokenKind::kError);
  std::u16string text;
  AppendCodePoint(text, value);
  return ProduceText(std::move(text));
}

// The stop bytes are all ASCII, so a run never ends inside a well-formed multibyte sequence. The
// data pointer is taken after the last Peek, since a refill can move the buffer.
template <typename Stop>
bool XmlTokenizer::ScanRun(Stop stop) {
  size_t length = 0;
  for (;;) {
    const int b = Peek(length);
    if (b < 0 || stop(b)) break;
    ++length;
  }
  std::u16string text;
  size_t failed_at = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer_.data() + cursor_);
  const bool decoded = DecodeUtf8(bytes, length, text, failed_at);
  cursor_ += length;
  if (!decoded) {
    // A run holds no tab or line feed, so adding the byte offset puts column() on the bad
    // sequence.
    column_ += static_cast<int32_t>(failed_at);
    return Produce(XmlTokenKind::kError);
  }
  return ProduceText(std::move(text));
}
