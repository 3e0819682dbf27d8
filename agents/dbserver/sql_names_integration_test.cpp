// The rename under a suffix against MariaDB's own reading of the same bytes: the lexical table
// of each character set a client may use (internal/sql_charsets.h) as the running server answers
// for it, byte by byte, and definitions made in each set, holding its tricky bytes next to the
// source's name, restored under another name: each reads the target and gives back its literals
// as they were.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
        static constexpr char kDigits[] = "0123456789ABCDEF";
        const std::string hex = {kDigits[b >> 4], kDigits[b & 15]};
        const Answer alone = Ask(c, "SELECT HEX(_" + name + " 0x" + hex + ")");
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

}  // namespace
}  // namespace agent::dbserver
