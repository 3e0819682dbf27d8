#pragma once
// How MariaDB's lexer reads the bytes of a statement in each character set a client may send one
// in: which bytes it skips as blanks, which make "--" start a comment, which go on an unquoted
// name or a user variable's name, and how many bytes each character takes. The server's rules
// (its character sets' ctype tables and their multi-byte ranges), checked against a running
// server by agents/dbserver/sql_names_integration_test.cpp. Immutable; thread-safe.

#include <bitset>
#include <cstddef>
#include <string_view>
#include <vector>

namespace agent::dbserver::internal {

class SqlCharset {
 public:
  // How a set's characters of more than one byte are formed.
  enum class MultiByte { kNone, kBig5, kSjis, kGbk, kEuckr, kGb2312, kUjis, kUtf8mb3, kUtf8mb4 };

  // The set named `name` as character_set_client names it ("utf8" for utf8mb3 too); nullptr for
  // one whose rules are not known here (ucs2, utf16, utf16le and utf32 are never a client's).
  static const SqlCharset* Find(std::string_view name);
  // Every set known here, by its name.
  static std::vector<std::string_view> Names();

  std::string_view name() const { return name_; }
  bool multi_byte() const { return multi_byte_ != MultiByte::kNone; }

  // The length of the character at `i` of `s`: 1 for a one-byte character, 2 to 4 for a
  // valid multi-byte character, 0 for a byte that starts none (the server reads it alone, and it
  // ends a name).
  std::size_t CharLength(std::string_view s, std::size_t i) const;
  // A byte the lexer skips between tokens.
  bool IsBlank(unsigned char c) const { return blank_[c]; }
  // A byte after "--" that makes it a comment to the end of the line.
  bool EndsCommentDashes(unsigned char c) const { return dash_comment_[c]; }
  // A one-byte character of an unquoted name (a valid multi-byte character always is one).
  bool IsNameByte(unsigned char c) const { return name_byte_[c]; }
  // A byte of a user variable's name after "@" (read byte by byte, even in a multi-byte set).
  bool IsVariableByte(unsigned char c) const { return variable_byte_[c]; }

  // The sets' rules as the table in sql_charsets.cpp gives them; `blank` and the others list
  // bytes as hexadecimal ranges, beyond those every set shares.
  SqlCharset(std::string_view name, MultiByte multi_byte, std::string_view blank,
             std::string_view dash_comment, std::string_view name_bytes,
             std::string_view variable_bytes);

 private:
  std::string_view name_;
  MultiByte multi_byte_;
  std::bitset<256> blank_, dash_comment_, name_byte_, variable_byte_;
};

}  // namespace agent::dbserver::internal
