/*
 * Reduces a database to a list of strings that two copies can be compared by. Fingerprint takes
 * one pool connection, enters the database, and for each kind of object lists the names from
 * information_schema and runs SHOW CREATE on each; trigger order and table checksums follow. Rows
 * runs each of those queries, Joined flattens a SHOW CREATE row into text, and WithoutDatabase
 * then replaces the database's name in it. The first failing query ends the whole run with its
 * error, so a partial list is not returned.
 */
#include "agents/dbserver/testing/fingerprint.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agents/base/scope_exit.h"
#include "agents/core/db/db.h"

namespace agent::dbserver::testing {
namespace {

using Row = std::vector<std::optional<std::string>>;

// Reads the whole result into memory and closes it before returning, so the caller can run further
// statements on the same connection while looping over the rows. An error from Query carries the
// statement's text.
base::Result<std::vector<Row>> Rows(core::SqlConn& conn, const std::string& sql,
                                    const std::vector<core::SqlArg>& args = {}) {
  auto rows = conn.Query(nullptr, sql, args);
  if (!rows) return base::Wrap(rows.error(), sql);
  // Closes the result on the early return from a failed Scan too.
  base::ScopeExit close([&rows] { core::CloseRows(**rows); });
  std::vector<Row> out;
  Row row;
  while ((*rows)->Next()) {
    if (base::Error err = (*rows)->Scan(row)) return err;
    out.push_back(row);
  }
  return out;
}

// Bytes from 0x80 up count as part of a name, so a multibyte UTF-8 letter before the database's
// name is not taken for a word boundary.
bool IdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// `text` with `database` written "`<db>`" wherever it is quoted, or bare before a ".": a restore
// under another name quotes the name it writes.
std::string WithoutDatabase(std::string text, const std::string& database) {
  const std::string quoted = core::QuoteIdentifier(database);
  const std::string placeholder = "`<db>`";
  // The search resumes behind the placeholder: a database itself named <db> would otherwise match
  // its own replacement forever.
  for (std::size_t at = text.find(quoted); at != std::string::npos;
       at = text.find(quoted, at + placeholder.size())) {
    text.replace(at, quoted.size(), placeholder);
  }
  const std::string bare = database + ".";
  for (std::size_t at = text.find(bare); at != std::string::npos; at = text.find(bare, at + 1)) {
    // Skips a match inside a longer name. For database shop, "shop.t" becomes "`<db>`.t", while
    // "myshop.t" and the quoted name "`shop.t`" stay as they are.
    if (at > 0 && (IdentifierChar(text[at - 1]) || text[at - 1] == '`')) continue;
    text.replace(at, database.size(), placeholder);
  }
  return text;
}

// Every field of `row` but those of `skip` (column numbers), joined by "|".
std::string Joined(const Row& row, const std::vector<std::size_t>& skip = {}) {
  std::string out;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
    out += (i == 0 ? "" : "|") + row[i].value_or("NULL");
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> Fingerprint(core::SqlPool& pool,
                                                   const std::string& database) {
  // USE changes this session only, so every later statement must go through this same connection.
  auto conn = pool.Conn(nullptr);
  if (!conn) return conn.error();
  std::vector<std::string> out;
  const std::string in = core::QuoteIdentifier(database) + ".";
  // In the database, SHOW CREATE names its own objects without it, whatever database the
  // connection was in before.
  if (auto used = (*conn)->Exec(nullptr, "USE " + core::QuoteIdentifier(database)); !used) {
    return used.error();
  }
  // Each kind with the names of its objects and the columns of its SHOW CREATE left out: none
  // tell one restore from another but the trigger's creation time.
  struct Kind {
    // Serves both as the keyword after SHOW CREATE and as the first word of the output line.
    const char* kind;
    // Takes the database as its single parameter; ORDER BY keeps the lines in the same order from
    // run to run.
    const char* names;
    std::vector<std::size_t> skip;
  };
  const Kind kinds[] = {
      {"TABLE",
       "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND TABLE_TYPE IN "
       "('BASE TABLE', 'SYSTEM VERSIONED') ORDER BY 1",
       {}},
      {"SEQUENCE",
       "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND "
       "TABLE_TYPE='SEQUENCE' ORDER BY 1",
       {}},
      {"VIEW",
       "SELECT TABLE_NAME FROM information_schema.VIEWS WHERE TABLE_SCHEMA=? ORDER BY 1",
       {}},
      {"PROCEDURE",
       "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA=? AND "
       "ROUTINE_TYPE='PROCEDURE' ORDER BY 1",
       {}},
      {"FUNCTION",
       "SELECT ROUTINE_NAME FROM information_schema.ROUTINES WHERE ROUTINE_SCHEMA=? AND "
       "ROUTINE_TYPE='FUNCTION' ORDER BY 1",
       {}},
      {"TRIGGER",
       "SELECT TRIGGER_NAME FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA=? ORDER BY 1",
       {6}},
      {"EVENT",
       "SELECT EVENT_NAME FROM information_schema.EVENTS WHERE EVENT_SCHEMA=? ORDER BY 1",
       {}},
  };
  for (const Kind& k : kinds) {
    auto names = Rows(**conn, k.names, {database});
    if (!names) return names.error();
    for (const Row& n : *names) {
      const std::string name = n[0].value_or("");
      auto shown = Rows(
          **conn, std::string("SHOW CREATE ") + k.kind + " " + in + core::QuoteIdentifier(name));
      if (!shown) return shown.error();
      for (const Row& r : *shown) {
        out.push_back(std::string(k.kind) + " " + name + ": " +
                      WithoutDatabase(Joined(r, k.skip), database));
      }
    }
  }
  // The order the triggers of one table, timing and event fire in.
  auto order = Rows(**conn,
                    "SELECT CONCAT_WS(' ', EVENT_OBJECT_TABLE, ACTION_TIMING, EVENT_MANIPULATION, "
                    "ACTION_ORDER, TRIGGER_NAME) FROM information_schema.TRIGGERS WHERE "
                    "TRIGGER_SCHEMA=? ORDER BY 1",
                    {database});
  if (!order) return order.error();
  // For the database of MakeFingerprintedDatabase one line reads "trigger order: child AFTER
  // INSERT 1 child_ai_first".
  for (const Row& r : *order) out.push_back("trigger order: " + r[0].value_or(""));
  // Wider than the TABLE kind above: sequences are checksummed as well.
  auto tables = Rows(**conn,
                     "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA=? AND "
                     "TABLE_TYPE <> 'VIEW' ORDER BY 1",
                     {database});
  if (!tables) return tables.error();
  for (const Row& t : *tables) {
    const std::string name = t[0].value_or("");
    auto sum = Rows(**conn, "CHECKSUM TABLE " + in + core::QuoteIdentifier(name));
    if (!sum) return sum.error();
    // The last column is the checksum; the one before it holds the qualified table name, which
    // would differ under another database name.
    for (const Row& r : *sum) out.push_back("checksum " + name + ": " + r.back().value_or("NULL"));
  }
  return out;
}

}  // namespace agent::dbserver::testing
