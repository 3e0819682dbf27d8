#include "agents/dbserver/internal/sql_names.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agents/base/text_format.h"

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

bool IsAllDigits(std::string_view s) {
  for (unsigned char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads a statement as the server's lexer does (sql_lex.cc): a character at a time in its
// client character set, a byte at a time where the server goes by bytes.
class Lexer {
 public:
  Lexer(std::string_view text, const SqlDialect& dialect)
      : s_(text), dialect_(dialect), charset_(*dialect.charset) {}

  std::vector<Token> Tokens() {
    std::vector<Token> out;
    while (at_ < s_.size()) out.push_back(Next());
    return out;
  }

 private:
  std::size_t Length(std::size_t i) const { return charset_.CharLength(s_, i); }

  char At(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  // The length of the character at `i` when it goes on an unquoted name, else 0: a valid
  // multi-byte character always does, a one-byte one by the set's table.
  std::size_t NameCharAt(std::size_t i) const {
    const std::size_t n = Length(i);
    if (n == 1) return charset_.IsNameByte(static_cast<unsigned char>(s_[i])) ? 1 : 0;
    return n;
  }

  Token Make(TokenKind kind, std::size_t begin, std::string name = {}) {
    return Token{kind, begin, at_, std::move(name)};
  }

  // A quoted run from `at_` (its opening quote) to `close`, a doubled `close` standing for
  // itself; the unquoted text. A backslash, where it escapes, takes the byte after it alone,
  // as the server does, even one that begins a multi-byte character.
  std::string Quoted(char close, bool backslash) {
    std::string text;
    ++at_;
    while (at_ < s_.size()) {
      const std::size_t n = Length(at_);
      if (n >= 2) {
        text.append(s_.substr(at_, n));
        at_ += n;
        continue;
      }
      const char c = s_[at_];
      if (backslash && c == '\\' && at_ + 1 < s_.size()) {
        text.append(s_.substr(at_, 2));
        at_ += 2;
        continue;
      }
      ++at_;
      if (c == close) {
        if (At(at_) != close) return text;
        ++at_;
      }
      text += c;
    }
    return text;
  }

  // Where the comment whose text starts at `i` ends, after its "*/", `nesting` comments inside
  // it allowed.
  std::size_t CommentEnd(std::size_t i, int nesting) const {
    while (i < s_.size()) {
      if (nesting > 0 && s_[i] == '/' && At(i + 1) == '*') {
        i = CommentEnd(i + 2, nesting - 1);
      } else if (s_[i] == '*' && At(i + 1) == '/') {
        return i + 2;
      } else {
        ++i;
      }
    }
    return s_.size();
  }

  bool StartsLineComment() const {
    if (s_[at_] == '#') return true;
    if (s_[at_] != '-' || At(at_ + 1) != '-') return false;
    // At the end the server reads the string's terminating NUL, a control character.
    return at_ + 2 >= s_.size() ||
           charset_.EndsCommentDashes(static_cast<unsigned char>(s_[at_ + 2]));
  }

  Token Next() {
    const std::size_t begin = at_;
    const char c = s_[at_];
    const auto u = static_cast<unsigned char>(c);
    if (charset_.IsBlank(u)) {
      while (at_ < s_.size() && charset_.IsBlank(static_cast<unsigned char>(s_[at_]))) ++at_;
      return Make(TokenKind::kBlank, begin);
    }
    if (StartsLineComment()) {
      // The server's ends at a NUL too.
      const std::size_t end = s_.find_first_of(std::string_view("\n\0", 2), at_);
      at_ = end == std::string_view::npos ? s_.size() : end;
      return Make(TokenKind::kBlank, begin);
    }
    if (c == '/' && At(at_ + 1) == '*') {
      const bool mariadb = At(at_ + 2) == 'M' && At(at_ + 3) == '!';
      if (At(at_ + 2) != '!' && !mariadb) {
        at_ = CommentEnd(at_ + 2, 0);
        return Make(TokenKind::kBlank, begin);
      }
      // The text of "/*!50003 ... */" and "/*M!100100 ... */" is part of the statement, the
      // version (five digits or six) not; MariaDB takes MySQL's from 5.7 on ("/*!50700" to
      // "/*!99999", not "/*M!") for comments, a comment in them too. One for a later server
      // than this is read as part of the statement: a later server runs it.
      at_ += mariadb ? 4 : 3;
      std::size_t digits = 0;
      while (digits < 6 && At(at_ + digits) >= '0' && At(at_ + digits) <= '9') ++digits;
      if (digits >= 5) {
        const int version = std::stoi(std::string(s_.substr(at_, digits)));
        if (!mariadb && version >= 50700 && version <= 99999) {
          at_ = CommentEnd(at_, 1);
          return Make(TokenKind::kBlank, begin);
        }
        at_ += digits;
      }
      in_executable_comment_ = true;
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
    if (c == '[' && dialect_.bracket_quotes) {
      std::string name = Quoted(']', false);
      return Make(TokenKind::kIdentifier, begin, std::move(name));
    }
    if (c == '\'' || c == '"') {
      (void)Quoted(c, !dialect_.no_backslash_escapes);
      return Make(TokenKind::kString, begin);
    }
    if (c == '@') return Variable(begin);
    if (NameCharAt(at_) > 0) {
      for (std::size_t n; at_ < s_.size() && (n = NameCharAt(at_)) > 0;) at_ += n;
      return Make(TokenKind::kWord, begin, std::string(s_.substr(begin, at_ - begin)));
    }
    ++at_;
    return Make(TokenKind::kOther, begin);
  }

  // "@name" or "@@name": a user variable's name is read byte by byte, a system variable's
  // names, with the dots between them, as names. A quoted name after it is a string or an
  // identifier of its own.
  Token Variable(std::size_t begin) {
    ++at_;
    if (At(at_) == '@') {
      ++at_;
      for (std::size_t n; at_ < s_.size();) {
        if (s_[at_] == '.') {
          ++at_;
        } else if ((n = NameCharAt(at_)) > 0) {
          at_ += n;
        } else {
          break;
        }
      }
    } else {
      while (at_ < s_.size() && charset_.IsVariableByte(static_cast<unsigned char>(s_[at_]))) {
        ++at_;
      }
    }
    return Make(TokenKind::kVariable, begin);
  }

  std::string_view s_;
  const SqlDialect& dialect_;
  const SqlCharset& charset_;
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

base::Result<SqlDialect> DialectOf(std::string_view sql_mode, std::string_view charset) {
  SqlDialect out;
  out.charset = SqlCharset::Find(charset);
  if (out.charset == nullptr) {
    return base::NewError("no statement in character set " + base::Quote(charset) +
                          " can be renamed: its lexical rules are not known");
  }
  // The server lists what a combined mode sets, but a mode written by hand may not.
  for (const char* mode :
       {"ANSI_QUOTES", "ANSI", "ORACLE", "MSSQL", "DB2", "POSTGRESQL", "MAXDB"}) {
    out.ansi_quotes = out.ansi_quotes || HasFlag(sql_mode, mode);
  }
  out.bracket_quotes = HasFlag(sql_mode, "MSSQL");
  out.no_backslash_escapes = HasFlag(sql_mode, "NO_BACKSLASH_ESCAPES");
  return out;
}

std::string QuoteName(std::string_view name, const SqlDialect& dialect) {
  std::string out = "`";
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = std::max<std::size_t>(dialect.charset->CharLength(name, i), 1);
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
    if (qualifies) {
      // "`v`name" is two names; "`v``to`" would be one.
      if (!out.empty() && out.back() == '`') out += ' ';
      out.append(QuoteName(to, dialect));
    } else {
      out.append(text);
    }
    previous = i;
  }
  return out;
}

}  // namespace agent::dbserver::internal
