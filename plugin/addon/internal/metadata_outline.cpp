#include "plugin/addon/internal/metadata_outline.h"

#include <cstring>
#include <map>
#include <string>
#include <utility>

namespace TarvoBackup {
namespace {

// The reader throws past this many nested values; the outline refuses them instead.
constexpr int kMaxDepth = 1000;
// Integers of up to this many digits are always read as numbers; longer or other forms are left
// to the reader itself.
constexpr std::size_t kPlainIntegerDigits = 18;

enum class Token {
  kObjectBegin,
  kObjectEnd,
  kArrayBegin,
  kArrayEnd,
  kString,
  kNumber,
  kLiteral,  // true, false, null
  kComma,
  kColon,
  kComment,
  kError,
};

class Outliner {
 public:
  explicit Outliner(std::string_view text)
      : begin_(text.data()), at_(text.data()), end_(text.data() + text.size()) {}

  MetadataOutline Run() {
    MetadataOutline outline;
    if (end_ - at_ >= 3 && std::memcmp(at_, "\xEF\xBB\xBF", 3) == 0) at_ += 3;  // a UTF-8 BOM
    SkipSpaces();
    const Token token = NextValueToken();
    if (token == Token::kObjectBegin) {
      outline.root_is_object = true;
      outline.parsed = RootObject(outline);
    } else {
      outline.parsed = ValueFrom(token, 0);
    }
    // The reader looks no further than the root value.
    if (!outline.parsed) return MetadataOutline();
    return outline;
  }

 private:
  struct Member {
    std::string name;
    TextSpan span;
  };

  void SkipSpaces() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\t' || *at_ == '\r' || *at_ == '\n')) ++at_;
  }

  // The next token after spaces; `token_` is where it starts.
  Token Next() {
    SkipSpaces();
    token_ = at_;
    if (at_ == end_) return Token::kError;
    switch (*at_++) {
      case '{':
        return Token::kObjectBegin;
      case '}':
        return Token::kObjectEnd;
      case '[':
        return Token::kArrayBegin;
      case ']':
        return Token::kArrayEnd;
      case ',':
        return Token::kComma;
      case ':':
        return Token::kColon;
      case '"':
        return String();
      case '/':
        return Comment();
      case '-':
      case '+':
        if (at_ != end_ && *at_ == 'I') return Token::kError;  // no infinities
        return Number();
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        return Number();
      case 't':
        return Literal("rue");
      case 'f':
        return Literal("alse");
      case 'n':
        return Literal("ull");
      default:
        return Token::kError;
    }
  }

  Token NextSkippingComments() {
    Token token;
    do {
      token = Next();
    } while (token == Token::kComment);
    return token;
  }

  Token NextValueToken() { return NextSkippingComments(); }

  Token Literal(const char* rest) {
    const std::size_t length = std::strlen(rest);
    if (static_cast<std::size_t>(end_ - at_) < length || std::memcmp(at_, rest, length) != 0) {
      return Token::kError;
    }
    at_ += length;
    return Token::kLiteral;
  }

  // Up to the closing quote; escapes are checked by the reader itself, which is the judge of them.
  // Most of a metadata document is strings: they are crossed a memchr at a time, and each byte is
  // looked at once by each of the two searches, however many escapes the string holds.
  Token String() {
    bool escaped = false;
    const char* quote = nullptr;  // the first quote at or after `at_`, once looked for
    for (;;) {
      if (quote == nullptr || quote < at_) {
        quote = static_cast<const char*>(std::memchr(at_, '"', end_ - at_));
        if (quote == nullptr) return Token::kError;
      }
      const auto* backslash = static_cast<const char*>(std::memchr(at_, '\\', quote - at_));
      if (backslash == nullptr) {
        at_ = quote + 1;
        return !escaped || ReaderTakes(token_, at_) ? Token::kString : Token::kError;
      }
      escaped = true;
      // The escaped byte is skipped, a quote included.
      if (end_ - backslash < 2) return Token::kError;
      at_ = backslash + 2;
    }
  }

  // The reader's number token: digits, then optionally a fraction and an exponent, each possibly
  // empty; what it makes of the token (an integer, a double, an error) is its own to say.
  Token Number() {
    const auto digits = [this] {
      while (at_ != end_ && *at_ >= '0' && *at_ <= '9') ++at_;
    };
    digits();
    if (at_ != end_ && *at_ == '.') {
      ++at_;
      digits();
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      digits();
    }
    const char* first_digit = token_ + (*token_ == '-' ? 1 : 0);  // a "+" is the reader's to judge
    const auto count = static_cast<std::size_t>(at_ - first_digit);
    bool plain = count > 0 && count <= kPlainIntegerDigits;
    for (const char* c = first_digit; plain && c != at_; ++c) plain = *c >= '0' && *c <= '9';
    return plain || ReaderTakes(token_, at_) ? Token::kNumber : Token::kError;
  }

  Token Comment() {
    if (at_ == end_) return Token::kError;
    const char kind = *at_++;
    if (kind == '/') {
      while (at_ != end_ && *at_ != '\n' && *at_ != '\r') ++at_;
      return Token::kComment;
    }
    if (kind != '*') return Token::kError;
    for (; end_ - at_ >= 2; ++at_) {
      if (at_[0] == '*' && at_[1] == '/') {
        at_ += 2;
        return Token::kComment;
      }
    }
    return Token::kError;
  }

  // Whether the reader takes [from, to) as a whole document: the judge of number forms and string
  // escapes, which are few in a metadata document.
  bool ReaderTakes(const char* from, const char* to) {
    if (reader_ == nullptr) reader_ = NewMetadataReader();
    Json::Value value;
    return reader_->parse(from, to, &value, nullptr);
  }

  // A string token's text as the reader decodes it.
  std::string Name(const char* from, const char* to) {
    if (std::memchr(from, '\\', static_cast<std::size_t>(to - from)) == nullptr) {
      return std::string(from + 1, to - 1);
    }
    if (reader_ == nullptr) reader_ = NewMetadataReader();
    Json::Value value;
    reader_->parse(from, to, &value, nullptr);
    return value.asString();
  }

  // A value whose first token, `token`, has been read.
  bool ValueFrom(Token token, int depth) {
    if (depth >= kMaxDepth) return false;
    switch (token) {
      case Token::kObjectBegin:
        return Object(depth, nullptr);
      case Token::kArrayBegin:
        return Array(depth, nullptr);
      case Token::kString:
      case Token::kNumber:
      case Token::kLiteral:
        return true;
      default:
        return false;
    }
  }

  bool Value(int depth) { return ValueFrom(NextValueToken(), depth); }

  // A value and where it lies.
  bool Value(int depth, TextSpan& span) {
    const Token token = NextValueToken();
    span.begin = static_cast<std::size_t>(token_ - begin_);
    if (!ValueFrom(token, depth)) return false;
    span.end = static_cast<std::size_t>(at_ - begin_);
    return true;
  }

  // The members of an object whose "{" has been read, each member's value handed to `member`,
  // which reads it.
  template <class ReadMember>
  bool Members(ReadMember member) {
    Token token = NextSkippingComments();
    if (token == Token::kObjectEnd) return true;
    for (;;) {
      if (token != Token::kString) return false;
      const char* name_begin = token_;
      const char* name_end = at_;
      if (Next() != Token::kColon) return false;
      if (!member(name_begin, name_end)) return false;
      token = NextSkippingComments();
      if (token == Token::kObjectEnd) return true;
      if (token != Token::kComma) return false;
      token = NextSkippingComments();
    }
  }

  // `members`, when given, receives each member's name and place.
  bool Object(int depth, std::vector<Member>* members) {
    return Members([&](const char* name_begin, const char* name_end) {
      if (members == nullptr) return Value(depth + 1);
      Member member{Name(name_begin, name_end), {}};
      if (!Value(depth + 1, member.span)) return false;
      members->push_back(std::move(member));
      return true;
    });
  }

  // `elements`, when given, receives each element's place.
  bool Array(int depth, std::vector<TextSpan>* elements) {
    SkipSpaces();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      TextSpan span;
      if (!Value(depth + 1, span)) return false;
      if (elements != nullptr) elements->push_back(span);
      const Token token = NextSkippingComments();
      if (token == Token::kArrayEnd) return true;
      if (token != Token::kComma) return false;
      // The reader ends an array at a "]" after a comma and spaces (not comments), as it ends an
      // empty one.
      SkipSpaces();
      if (at_ != end_ && *at_ == ']') {
        ++at_;
        return true;
      }
    }
  }

  // The root object: its "accounts" member (the last of them) is outlined account by account.
  bool RootObject(MetadataOutline& outline) {
    return Members([&](const char* name_begin, const char* name_end) {
      if (Name(name_begin, name_end) != "accounts") return Value(1);
      outline.has_accounts = true;
      outline.accounts.clear();
      return Accounts(outline.accounts);
    });
  }

  bool Accounts(std::vector<TextSpan>& accounts) {
    const Token token = NextValueToken();
    if (token == Token::kArrayBegin) return Array(1, &accounts);
    if (token != Token::kObjectBegin) return ValueFrom(token, 1);
    std::vector<Member> members;
    if (!Object(1, &members)) return false;
    // The reader's tree keeps one member a name, the last read, listed in byte order of names.
    std::map<std::string, TextSpan> by_name;
    for (Member& member : members) by_name[std::move(member.name)] = member.span;
    accounts.reserve(by_name.size());
    for (const auto& [name, span] : by_name) accounts.push_back(span);
    return true;
  }

  const char* begin_;
  const char* at_;
  const char* end_;
  const char* token_ = nullptr;
  std::unique_ptr<Json::CharReader> reader_;
};

}  // namespace

std::unique_ptr<Json::CharReader> NewMetadataReader() {
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  return std::unique_ptr<Json::CharReader>(builder.newCharReader());
}

MetadataOutline OutlineMetadata(std::string_view text) { return Outliner(text).Run(); }

}  // namespace TarvoBackup
