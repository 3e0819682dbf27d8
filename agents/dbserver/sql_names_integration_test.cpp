// The rename under a suffix against MariaDB's own reading of the same bytes: the lexical table
// of each character set a client may use (internal/sql_charsets.h) as the running server answers
// for it, byte by byte, and definitions made in each set, holding its tricky bytes next to the
// source's name, restored under another name: each reads the target and gives back its literals
// as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/base/scope_exit.h"
#include "agents/dbserver/internal/sql_charsets.h"
#include "agents/dbserver/internal/sql_names.h"
#include "agents/dbserver/testing/recovery_test_fixture.h"

namespace agent::dbserver {
namespace {

using internal::SqlCharset;
using Lines = std::vector<std::string>;

struct Answer {
  std::optional<std::string> value;  // the first column of the first row
  unsigned int code = 0;             // the error's, or 0
};

Answer Ask(core::SqlConn& conn, const std::string& sql) {
  auto rows = conn.Query(nullptr, sql);
  if (!rows) {
    const core::SqlError* error = base::As<core::SqlError>(rows.error());
    return {std::nullopt, error != nullptr ? error->code : 1};
  }
  Answer out;
  if ((*rows)->Next()) out.value = (*rows)->Value(0);
  (void)(*rows)->Close();
  return out;
}

std::string Byte(unsigned b) { return std::string(1, static_cast<char>(b)); }

// The valid characters of `set` as the server counts them: each sequence of `sequences` (a
// query's hexadecimal bytes, one a row) that CHAR_LENGTH takes for one character.
std::set<std::string> ServerCharacters(core::SqlConn& conn, const std::string& set,
                                       const std::string& sequences) {
  std::set<std::string> out;
  auto rows = conn.Query(nullptr, "SELECT h FROM (" + sequences +
                                      ") s WHERE CHAR_LENGTH(CAST(UNHEX(h) AS CHAR CHARACTER SET " +
                                      set + ")) = 1");
  EXPECT_TRUE(rows.ok()) << rows.error().Message();
  if (!rows) return out;
  while ((*rows)->Next()) out.insert((*rows)->Value(0).value_or(""));
  return out;
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The bytes `hex` names.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

class SqlNamesServerTest : public testing::RecoveryServersTest {};

// For every set the server offers a client, what its lexer does with each byte and which
// sequences it takes for one character is what the rename's table says.
TEST_F(SqlNamesServerTest, EachSetsTableIsTheServersReading) {
  core::SqlPool& host = servers_->HostPool();
  Exec(host, "CREATE DATABASE IF NOT EXISTS sqln_probe");
  base::ScopeExit drop([&] { (void)host.Exec(nullptr, "DROP DATABASE IF EXISTS sqln_probe"); });
  auto conn = host.Conn(nullptr);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  core::SqlConn& c = **conn;
  ASSERT_FALSE(c.Exec(nullptr, "USE sqln_probe").error());
  // Every 2-byte sequence from 0x80; 3-byte ones from each high lead, over every middle byte
  // and a few last ones; 4-byte ones likewise.
  const std::string two = "SELECT LPAD(HEX(seq), 4, '0') h FROM seq_32768_to_65535";
  const std::string three =
      "SELECT CONCAT(HEX(l.seq), LPAD(HEX(m.seq), 2, '0'), e.h) h FROM seq_128_to_255 l, "
      "seq_0_to_255 m, (SELECT '80' h UNION SELECT 'A1' UNION SELECT 'BF' UNION SELECT 'FE') e";
  const std::string four =
      "SELECT CONCAT(HEX(l.seq), LPAD(HEX(m.seq), 2, '0'), '8080') h FROM seq_128_to_255 l, "
      "seq_0_to_255 m";
  const Lines sets =
      Rows(host,
           "SELECT CHARACTER_SET_NAME, MAXLEN FROM information_schema.CHARACTER_SETS "
           "ORDER BY 1");
  ASSERT_GT(sets.size(), 30u);
  int known = 0;
  for (const std::string& line : sets) {
    const std::string name = line.substr(0, line.find('|'));
    const int maxlen = std::stoi(line.substr(line.find('|') + 1));
    SCOPED_TRACE(name);
    const SqlCharset* set = SqlCharset::Find(name);
    if (c.Exec(nullptr, "SET NAMES " + name).error()) {
      // Never a client's: no definition is made in it.
      continue;
    }
    ASSERT_NE(set, nullptr) << "a client set the rename cannot read";
    ++known;
    ASSERT_FALSE(c.Exec(nullptr, "SET character_set_results=binary").error());
    EXPECT_EQ(set->multi_byte(), maxlen > 1);
    for (unsigned b = 0; b < 256; ++b) {
      SCOPED_TRACE(b);
      const std::string x = Byte(b);
      // Two strings with a blank between are one.
      EXPECT_EQ(Ask(c, "SELECT 'p'" + x + "'q'").value == "pq", set->IsBlank(b));
      const Answer dashes = Ask(c, "SELECT 'a' --" + x + "\n, 'b'");
      EXPECT_EQ(dashes.value == "a", set->EndsCommentDashes(b));
      // The variable "@x<b>.a" is unset, "@x" followed by the rest a syntax error.
      EXPECT_EQ(Ask(c, "SELECT @x" + x + ".a IS NULL").value == "1", set->IsVariableByte(b));
      if (set->multi_byte() && b >= 0x80) {
        // A high byte alone: a character of its own (sjis's katakana), or none.
        const Answer alone = Ask(c, "SELECT HEX(_" + name + " 0x" + Hex(x) + ")");
        EXPECT_EQ(alone.code == 0, set->CharLength(x, 0) == 1) << alone.code;
      }
      if (set->CharLength(x, 0) == 1 && b != '`') {
        // A name the set cannot convert is still read as one.
        const Answer name = Ask(c, "SELECT x" + x + "y FROM (SELECT 5 AS x" + x + "y) t WHERE 1");
        EXPECT_EQ(name.value == "5" || name.code == 1300, set->IsNameByte(b)) << name.code;
      }
    }
    if (!set->multi_byte()) continue;
    // Which sequences are one character.
    std::set<std::string> leads;
    for (const auto& [query, length] :
         {std::pair{two, 2}, std::pair{three, 3}, std::pair{four, 4}}) {
      if (length > maxlen) continue;
      const std::set<std::string> valid = ServerCharacters(c, name, query);
      auto all = c.Query(nullptr, query);
      ASSERT_TRUE(all.ok()) << all.error().Message();
      int wrong = 0;
      while ((*all)->Next()) {
        const std::string hex = (*all)->Value(0).value_or("");
        const std::string bytes = Unhex(hex);
        const bool one = set->CharLength(bytes, 0) == static_cast<std::size_t>(length);
        if (one != valid.contains(hex) && ++wrong <= 5) ADD_FAILURE() << hex << " " << one;
        if (one && leads.insert(hex.substr(0, 2)).second) {
          // A valid character goes on a name, whatever its lead.
          const Answer named =
              Ask(c, "SELECT x" + bytes + "y FROM (SELECT 5 AS x" + bytes + "y) t WHERE 1");
          EXPECT_TRUE(named.value == "5" || named.code == 1300) << hex << " " << named.code;
        }
      }
      EXPECT_EQ(wrong, 0) << length << "-byte sequences read otherwise";
    }
  }
  EXPECT_EQ(known, static_cast<int>(SqlCharset::Names().size()));
}

// Under each SQL mode, as the server lists it once set, what a double quote and a bracket open
// and whether a backslash escapes is what the rename's dialect says.
TEST_F(SqlNamesServerTest, EachSqlModesQuotesAreTheServersReading) {
  auto conn = servers_->HostPool().Conn(nullptr);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  core::SqlConn& c = **conn;
  base::ScopeExit reset([&] { (void)c.Exec(nullptr, "SET SESSION sql_mode=DEFAULT"); });
  for (const char* mode :
       {"", "ANSI_QUOTES", "NO_BACKSLASH_ESCAPES", "ANSI", "ORACLE", "MSSQL", "DB2", "POSTGRESQL",
        "MAXDB", "TRADITIONAL", "MSSQL,NO_BACKSLASH_ESCAPES", "ORACLE,NO_BACKSLASH_ESCAPES"}) {
    SCOPED_TRACE(mode);
    ASSERT_FALSE(c.Exec(nullptr, std::string("SET SESSION sql_mode='") + mode + "'").error());
    const Answer listed = Ask(c, "SELECT @@SESSION.sql_mode");
    ASSERT_TRUE(listed.value.has_value());
    auto dialect = internal::DialectOf(*listed.value, "utf8mb4");
    ASSERT_TRUE(dialect.ok());
    EXPECT_EQ(Ask(c, "SELECT \"x\" FROM (SELECT 5 AS x) t").value == "5", dialect->ansi_quotes);
    EXPECT_EQ(Ask(c, "SELECT [x] FROM (SELECT 5 AS x) t").value == "5", dialect->bracket_quotes);
    EXPECT_EQ(Ask(c, "SELECT LENGTH('a\\\\b')").value == "4", dialect->no_backslash_escapes);
  }
}

// The bytes of `set` that its lexer reads unlike ASCII's or another set's, a few of each kind:
// high blanks and comment starts, a one-byte character among multi-byte ones (sjis's
// katakana), and characters whose second byte is a backslash, a backtick or a quote; only
// those the server takes for characters of the set (`valid`).
std::vector<std::string> TrickyBytes(const SqlCharset& set,
                                     const std::function<bool(const std::string&)>& valid) {
  std::vector<std::string> out;
  int blanks = 0;
  int dashes = 0;
  bool single = false;
  for (unsigned b = 0x80; b < 256; ++b) {
    const std::string x = Byte(b);
    const bool blank = set.IsBlank(b) && blanks < 2;
    const bool dash = !set.IsBlank(b) && set.EndsCommentDashes(b) && dashes < 2;
    const bool lone = set.multi_byte() && !single;
    if (set.CharLength(x, 0) != 1 || !(blank || dash || lone) || !valid(x)) continue;
    blanks += blank;
    dashes += dash;
    single = single || (!blank && !dash);
    out.push_back(x);
  }
  for (const char trail : {'\\', '`', '\'', 'a', static_cast<char>(0xA1)}) {
    for (unsigned lead = 0x81; lead < 256 && set.multi_byte(); ++lead) {
      const std::string two = Byte(lead) + trail;
      if (set.CharLength(two, 0) == 2 && valid(two)) {
        out.push_back(two);
        break;
      }
    }
  }
  return out;
}

// An expression in `set` that names its database "sqln" in each way next to each of the set's
// tricky bytes: in string literals, comments and quoted names, where it stays, and qualifying a
// table, where the restore must rename it; its value, its literals and what it read, each as the
// hexadecimal of its bytes.
std::string TrickyValues(const SqlCharset& set,
                         const std::function<bool(const std::string&)>& valid) {
  std::string body = "HEX('sqln.t'), (SELECT HEX(v) FROM sqln.t)";
  for (const std::string& t : TrickyBytes(set, valid)) {
    // A trail taken for a lead's would take the escaped backslash's second half for the
    // escape of the closing quote.
    body += ",\nHEX('" + t + "\\\\'), HEX('sqln.t')";
    body += ",\n(SELECT HEX(v) AS `" + t + "` FROM sqln.t) /* " + t + " sqln.t */";
    const auto u = static_cast<unsigned char>(t[0]);
    if (t.size() == 1 && set.EndsCommentDashes(u)) {
      body += ",\n(SELECT HEX(v) FROM sqln.t) --" + t + "it's sqln.t\n, HEX('sqln.t')";
    }
    if (t.size() == 1 && set.IsBlank(u)) {
      body += ",\n(SELECT HEX(v) FROM sqln" + t + ".t), (SELECT HEX(v) FROM" + t + "sqln.t)";
    }
  }
  // Bytes, so that no set's strings meet another's in it (in a view, the subqueries' are the
  // connection's).
  return "CONCAT_WS(_binary',', " + body + ")";
}

// Restored under another name, each function, trigger and view made in each set reads the
// target's table (never the live source's) and gives its literals byte for byte, as the
// backup's does.
TEST_F(SqlNamesServerTest, UnderAnotherNameEachSetsDefinitionsReadTheTargetAndKeepTheirLiterals) {
  core::SqlPool& backup = servers_->BackupPool();
  core::SqlPool& host = servers_->HostPool();
  base::ScopeExit drop([&] {
    (void)backup.Exec(nullptr, "DROP DATABASE IF EXISTS sqln");
    for (const char* db : {"sqln", "sqln_r"}) {
      (void)host.Exec(nullptr, std::string("DROP DATABASE IF EXISTS ") + db);
    }
  });
  const Lines tables = {"CREATE TABLE t (v VARCHAR(16))", "CREATE TABLE fire (id INT)",
                        "CREATE TABLE log (s VARCHAR(16), v TEXT CHARSET utf8mb4)"};
  Lines live = {"CREATE DATABASE sqln", "USE sqln"};
  live.insert(live.end(), tables.begin(), tables.end());
  live.push_back("INSERT INTO t VALUES ('live')");
  Run(host, live);
  Lines made = {"CREATE DATABASE sqln", "USE sqln"};
  made.insert(made.end(), tables.begin(), tables.end());
  made.push_back("INSERT INTO t VALUES ('backup')");
  Lines functions;
  for (const std::string_view name : SqlCharset::Names()) {
    const auto valid = [&](const std::string& bytes) {
      return Rows(host, "SELECT LOCATE('?', CONVERT(_" + std::string(name) + " 0x" + Hex(bytes) +
                            " USING utf8mb4)) = 0") == Lines{"1"};
    };
    const std::string values = TrickyValues(*SqlCharset::Find(name), valid);
    made.push_back("SET NAMES " + std::string(name));
    made.push_back("CREATE FUNCTION f_" + std::string(name) +
                   "() RETURNS TEXT CHARSET utf8mb4 READS SQL DATA RETURN " + values);
    made.push_back("CREATE TRIGGER tr_" + std::string(name) +
                   " AFTER INSERT ON fire FOR EACH ROW INSERT INTO sqln.log VALUES ('" +
                   std::string(name) + "', " + values + ")");
    made.push_back("CREATE VIEW v_" + std::string(name) + " AS SELECT " + values + " AS x");
    // Where a backslash escapes nothing and a double quote quotes a name.
    made.push_back("SET SESSION sql_mode='ANSI_QUOTES,NO_BACKSLASH_ESCAPES'");
    made.push_back("CREATE FUNCTION g_" + std::string(name) +
                   "() RETURNS TEXT CHARSET utf8mb4 READS SQL DATA RETURN " + values);
    made.push_back("SET SESSION sql_mode=DEFAULT");
    functions.push_back("f_" + std::string(name));
    functions.push_back("g_" + std::string(name));
  }
  made.push_back("SET NAMES utf8mb4");
  // A declaration's name in backticks right before the qualified name; a name in brackets.
  made.push_back("SET SESSION sql_mode=ORACLE");
  made.push_back(
      "CREATE FUNCTION f_oracle RETURN VARCHAR2 AS `v`sqln.t.v%TYPE; BEGIN SELECT x.v INTO `v` "
      "FROM sqln.t x; RETURN `v` || '|sqln.t'; END");
  made.push_back("SET SESSION sql_mode=MSSQL");
  made.push_back(
      "CREATE FUNCTION f_mssql() RETURNS TEXT READS SQL DATA RETURN (SELECT CONCAT_WS('|', v, "
      "[it's]) FROM (SELECT v, 'sqln.t' AS [it's] FROM [sqln].t) x)");
  functions.insert(functions.end(), {"f_oracle", "f_mssql"});
  made.push_back("INSERT INTO fire VALUES (1)");
  Run(backup, made);
  if (HasFatalFailure()) return;
  const Lines logged = Rows(backup, "SELECT s, v FROM sqln.log ORDER BY s");
  ASSERT_EQ(logged.size(), SqlCharset::Names().size());
  Exec(backup, "DELETE FROM sqln.log");
  Lines expected;
  for (const std::string& f : functions) {
    const Lines value = Rows(backup, "SELECT sqln." + f + "()");
    ASSERT_EQ(value.size(), 1u) << f;
    expected.push_back(f + " " + value[0]);
    if (f.starts_with("f_") && f != "f_oracle" && f != "f_mssql") {
      EXPECT_EQ(Rows(backup, "SELECT x FROM sqln.v_" + f.substr(2)), value) << f;
    }
    // What it read and what it says.
    if (f == "f_oracle" || f == "f_mssql") continue;
    EXPECT_THAT(value[0], ::testing::HasSubstr(Hex("backup"))) << f;
    EXPECT_THAT(value[0], ::testing::HasSubstr(Hex("sqln.t"))) << f;
  }
  const Lines live_print = Fingerprint(host, "sqln");
  const base::Error err = RestoreBesideLive("sqln", "sqln_r");
  ASSERT_FALSE(err) << err.Message();
  Lines restored;
  for (const std::string& f : functions) {
    const Lines value = Rows(host, "SELECT sqln_r." + f + "()");
    restored.push_back(f + " " + (value.empty() ? "(none)" : value[0]));
    if (f.starts_with("f_") && f != "f_oracle" && f != "f_mssql") {
      EXPECT_EQ(Rows(host, "SELECT x FROM sqln_r.v_" + f.substr(2)), value) << f;
    }
  }
  EXPECT_EQ(restored, expected);
  Exec(host, "INSERT INTO sqln_r.fire VALUES (1)");
  EXPECT_EQ(Rows(host, "SELECT s, v FROM sqln_r.log ORDER BY s"), logged);
  EXPECT_EQ(Fingerprint(host, "sqln"), live_print);
}

}  // namespace
}  // namespace agent::dbserver
