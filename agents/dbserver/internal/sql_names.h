#pragma once
// The database names in a statement's text: one database's name, where it qualifies another
// name, replaced by another's, read as the server reads the statement (strings, comments,
// quoted identifiers and user variables left as they are, byte for byte). Pure functions;
// thread-safe.

#include <string>
#include <string_view>

#include "agents/base/result.h"
#include "agents/dbserver/internal/sql_charsets.h"

namespace agent::dbserver::internal {

// How a statement's bytes read: its SQL mode decides what quotes a name and whether a
// backslash escapes in a string; its client character set which bytes are blanks, go on a name
// or end a character (a second byte may be an ASCII quote or backslash).
struct SqlDialect {
  bool ansi_quotes = false;     // '"' quotes a name, not a string
  bool bracket_quotes = false;  // "[" to "]" quotes a name (MSSQL)
  bool no_backslash_escapes = false;
  const SqlCharset* charset = SqlCharset::Find("utf8mb4");  // never null
};

// The dialect of a statement made under `sql_mode` (the server's comma-separated list) and the
// client character set `charset`; an error for a set whose rules are not known.
base::Result<SqlDialect> DialectOf(std::string_view sql_mode, std::string_view charset);

// `name` as one identifier in backticks, each backtick of it doubled (a byte that ends a
// multi-byte character is never one).
std::string QuoteName(std::string_view name, const SqlDialect& dialect);

// `statement` with every identifier naming `from`, quoted or not, that qualifies a name (a "."
// follows it, blanks and comments aside, and none comes before it) replaced by `to` quoted.
// `from` and `to` are in the statement's character set; a table or alias named like the
// database and used as "name.column" reads the same and is replaced too. No other byte changes
// but a space put between a name's closing backtick and a replacement that would otherwise
// read as one name with it.
std::string RenameDatabase(std::string_view statement, std::string_view from, std::string_view to,
                           const SqlDialect& dialect);

}  // namespace agent::dbserver::internal
