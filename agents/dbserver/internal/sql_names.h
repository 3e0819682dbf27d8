#pragma once
// The database names in a statement's text: one database's name, where it qualifies another
// name, replaced by another's, read as the server reads the statement (strings, comments,
// quoted identifiers and user variables left as they are). Pure functions; thread-safe.

#include <string>
#include <string_view>

namespace agent::dbserver::internal {

// How a statement's bytes read: its SQL mode decides what a double quote opens and whether a
// backslash escapes in a string; its client character set whether the second byte of a
// character may be an ASCII one (a quote, a backslash).
struct SqlDialect {
  bool ansi_quotes = false;
  bool no_backslash_escapes = false;
  bool two_byte_trails = false;  // big5, cp932, gbk, sjis
};

// The dialect of a statement made under `sql_mode` (the server's comma-separated list) and the
// client character set `charset`.
SqlDialect DialectOf(std::string_view sql_mode, std::string_view charset);

// `name` as one identifier in backticks, each backtick of it doubled (a byte that ends a
// two-byte character is never one).
std::string QuoteName(std::string_view name, const SqlDialect& dialect);

// `statement` with every identifier naming `from`, quoted or not, that qualifies a name (a "."
// follows it, blanks and comments aside, and none comes before it) replaced by `to` quoted.
// `from` and `to` are in the statement's character set; a table or alias named like the
// database and used as "name.column" reads the same and is replaced too.
std::string RenameDatabase(std::string_view statement, std::string_view from, std::string_view to,
                           const SqlDialect& dialect);

}  // namespace agent::dbserver::internal
