#include "agents/dbserver/internal/sql_names.h"

#include <optional>
#include <vector>

namespace agent::dbserver::internal {

namespace {

enum class TokenKind {
  kBlank,       // white space or a comment, the marks of an executable comment included
  kString,      // a quoted string
  kIdentifier,  // a quoted identifier
  kWord,        // an unquoted identifier, keyword or number
  kVariable,    // a user or system variable
  kOther,       // one byte of anything else
};

struct Token {
  TokenKind kind;
  std::size_t begin;
  std::size_t end;
  std::string name;  // of an identifier or word, unquoted
};

bool IsBlank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || c >= 0x80;
}

// The length of the character at `i` of `s`: 2 for a lead byte and its trail in a two-byte set.
std::size_t CharLength(std::string_view s, std::size_t i, bool two_byte_trails) {
  if (!two_byte_trails || i + 1 >= s.size()) return 1;
  const auto lead = static_cast<unsigned char>(s[i]);
  const auto trail = static_cast<unsigned char>(s[i + 1]);
  // What the four sets share: a lead byte from 0x81, a trail from 0x40 but for DEL.
  return lead >= 0x81 && lead != 0xFF && trail >= 0x40 && trail != 0x7F && trail != 0xFF ? 2 : 1;
}

bool IsAllDigits(std::string_view s) {
  for (unsigned char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

class Lexer {
 public:
  Lexer(std::string_view text, const SqlDialect& dialect) : s_(text), dialect_(dialect) {}

  std::vector<Token> Tokens() {
    std::vector<Token> out;
    while (at_ < s_.size()) out.push_back(Next());
    return out;
  }

 private:
  std::size_t Length(std::size_t i) const { return CharLength(s_, i, dialect_.two_byte_trails); }

  char At(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  Token Make(TokenKind kind, std::size_t begin, std::string name = {}) {
    return Token{kind, begin, at_, std::move(name)};
  }

  // A quoted run from `at_` (its opening quote), a doubled quote standing for itself; the
  // unquoted text.
  std::string Quoted(char quote, bool backslash) {
    std::string text;
    ++at_;
    while (at_ < s_.size()) {
      const std::size_t n = Length(at_);
      if (n == 2) {
        text.append(s_.substr(at_, 2));
        at_ += 2;
        continue;
      }
      const char c = s_[at_];
      if (backslash && c == '\\' && at_ + 1 < s_.size()) {
        text.append(s_.substr(at_, 2));
        at_ += 2;
        continue;
      }
      ++at_;
      if (c == quote) {
        if (At(at_) != quote) return text;
        ++at_;
      }
      text += c;
    }
    return text;
  }

  Token Next() {
    const std::size_t begin = at_;
    const char c = s_[at_];
    const auto u = static_cast<unsigned char>(c);
    if (IsBlank(u)) {
      while (at_ < s_.size() && IsBlank(static_cast<unsigned char>(s_[at_]))) ++at_;
      return Make(TokenKind::kBlank, begin);
    }
    const bool dash_comment =
        c == '-' && At(at_ + 1) == '-' &&
        (at_ + 2 >= s_.size() || static_cast<unsigned char>(s_[at_ + 2]) <= ' ');
    if (c == '#' || dash_comment) {
      const std::size_t end = s_.find('\n', at_);
      at_ = end == std::string_view::npos ? s_.size() : end;
      return Make(TokenKind::kBlank, begin);
    }
    if (c == '/' && At(at_ + 1) == '*') {
      // The text of "/*!50003 ... */" and "/*M!100100 ... */" is part of the statement.
      if (At(at_ + 2) == '!' || (At(at_ + 2) == 'M' && At(at_ + 3) == '!')) {
        at_ += At(at_ + 2) == '!' ? 3 : 4;
        while (At(at_) >= '0' && At(at_) <= '9') ++at_;
        in_executable_comment_ = true;
        return Make(TokenKind::kBlank, begin);
      }
      const std::size_t end = s_.find("*/", at_ + 2);
      at_ = end == std::string_view::npos ? s_.size() : end + 2;
      return Make(TokenKind::kBlank, begin);
    }
    if (c == '*' && At(at_ + 1) == '/' && in_executable_comment_) {
      at_ += 2;
      in_executable_comment_ = false;
      return Make(TokenKind::kBlank, begin);
    }
    if (c == '`' || (c == '"' && dialect_.ansi_quotes)) {
      std::string name = Quoted(c, false);
      return Make(TokenKind::kIdentifier, begin, std::move(name));
    }
    if (c == '\'' || c == '"') {
      (void)Quoted(c, !dialect_.no_backslash_escapes);
      return Make(TokenKind::kString, begin);
    }
    if (c == '@') {
      ++at_;
      if (At(at_) == '@') ++at_;
      // A quoted name after it is a string or an identifier of its own.
      while (at_ < s_.size() &&
             (IsWordByte(static_cast<unsigned char>(s_[at_])) || s_[at_] == '.')) {
        at_ += Length(at_);
      }
      return Make(TokenKind::kVariable, begin);
    }
    if (IsWordByte(u)) {
      while (at_ < s_.size() && IsWordByte(static_cast<unsigned char>(s_[at_]))) {
        at_ += Length(at_);
      }
      at_ = std::min(at_, s_.size());
      return Make(TokenKind::kWord, begin, std::string(s_.substr(begin, at_ - begin)));
    }
    at_ += Length(at_);
    return Make(TokenKind::kOther, begin);
  }

  std::string_view s_;
  const SqlDialect& dialect_;
  std::size_t at_ = 0;
  bool in_executable_comment_ = false;
};

bool IsDot(const std::string_view text, const Token& t) {
  return t.kind == TokenKind::kOther && text[t.begin] == '.';
}

bool HasFlag(std::string_view list, std::string_view flag) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    if (list.substr(0, comma) == flag) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

SqlDialect DialectOf(std::string_view sql_mode, std::string_view charset) {
  SqlDialect out;
  out.ansi_quotes = HasFlag(sql_mode, "ANSI_QUOTES");
  out.no_backslash_escapes = HasFlag(sql_mode, "NO_BACKSLASH_ESCAPES");
  out.two_byte_trails =
      charset == "big5" || charset == "cp932" || charset == "gbk" || charset == "sjis";
  return out;
}

std::string QuoteName(std::string_view name, const SqlDialect& dialect) {
  std::string out = "`";
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = CharLength(name, i, dialect.two_byte_trails);
    if (n == 1 && name[i] == '`') out += '`';
    out.append(name.substr(i, n));
    i += n;
  }
  return out + "`";
}

std::string RenameDatabase(std::string_view statement, std::string_view from, std::string_view to,
                           const SqlDialect& dialect) {
  const std::vector<Token> tokens = Lexer(statement, dialect).Tokens();
  std::string out;
  out.reserve(statement.size());
  std::optional<std::size_t> previous;  // the last token that is not blank
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    const std::string_view text = statement.substr(t.begin, t.end - t.begin);
    if (t.kind == TokenKind::kBlank) {
      out.append(text);
      continue;
    }
    bool qualifies = false;
    if (!from.empty() && t.name == from &&
        (t.kind == TokenKind::kIdentifier ||
         (t.kind == TokenKind::kWord && !IsAllDigits(t.name))) &&
        !(previous && IsDot(statement, tokens[*previous]))) {
      std::size_t next = i + 1;
      while (next < tokens.size() && tokens[next].kind == TokenKind::kBlank) ++next;
      qualifies = next < tokens.size() && IsDot(statement, tokens[next]);
    }
    out.append(qualifies ? QuoteName(to, dialect) : std::string(text));
    previous = i;
  }
  return out;
}

}  // namespace agent::dbserver::internal
