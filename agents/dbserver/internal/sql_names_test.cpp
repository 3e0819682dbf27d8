#include "agents/dbserver/internal/sql_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace agent::dbserver::internal {
namespace {

struct RenameCase {
  const char* statement;
  const char* renamed;
};

TEST(RenameDatabase, OnlyTheQualifierOfANameChanges) {
  const RenameCase cases[] = {
      // Qualified, quoted or not, with blanks or comments before the dot.
      {"INSERT INTO web1_rt.log VALUES (1)", "INSERT INTO `web1_rt_r`.log VALUES (1)"},
      {"INSERT INTO `web1_rt`.`log` VALUES (1)", "INSERT INTO `web1_rt_r`.`log` VALUES (1)"},
      {"INSERT INTO web1_rt . log SELECT 1", "INSERT INTO `web1_rt_r` . log SELECT 1"},
      {"DELETE FROM web1_rt/* c */.t", "DELETE FROM `web1_rt_r`/* c */.t"},
      {"SELECT web1_rt.t.c, `web1_rt`.f()", "SELECT `web1_rt_r`.t.c, `web1_rt_r`.f()"},
      {"CREATE TRIGGER web1_rt.t_bd BEFORE DELETE ON `web1_rt`.t FOR EACH ROW SET @a = 1",
       "CREATE TRIGGER `web1_rt_r`.t_bd BEFORE DELETE ON `web1_rt_r`.t FOR EACH ROW SET @a = 1"},
      // Not a qualifier: alone, after a dot, another name, a string, a comment, a variable.
      {"SELECT web1_rt FROM t", "SELECT web1_rt FROM t"},
      {"SELECT other.web1_rt.c", "SELECT other.web1_rt.c"},
      {"SELECT web1_rtx.t, xweb1_rt.t", "SELECT web1_rtx.t, xweb1_rt.t"},
      {"SELECT 'web1_rt.t', \"web1_rt.t\"", "SELECT 'web1_rt.t', \"web1_rt.t\""},
      {"SELECT 'it\\'s web1_rt.t'", "SELECT 'it\\'s web1_rt.t'"},
      {"SELECT 'it''s web1_rt.t'", "SELECT 'it''s web1_rt.t'"},
      {"SELECT 1 -- web1_rt.t\n, 2 # web1_rt.t\n", "SELECT 1 -- web1_rt.t\n, 2 # web1_rt.t\n"},
      {"SELECT 1 /* web1_rt.t */", "SELECT 1 /* web1_rt.t */"},
      {"SET @web1_rt.t = 1, @@session.web1_rt = 2", "SET @web1_rt.t = 1, @@session.web1_rt = 2"},
      {"SELECT `web1_rt``x`.t", "SELECT `web1_rt``x`.t"},
      // "--" without a blank after it is two minus signs.
      {"SELECT 1--web1_rt.c", "SELECT 1--`web1_rt_r`.c"},
      // An executable comment's text is the statement's.
      {"/*!50003 DELETE FROM web1_rt.t */", "/*!50003 DELETE FROM `web1_rt_r`.t */"},
      {"/*M!100100 DELETE FROM web1_rt.t */", "/*M!100100 DELETE FROM `web1_rt_r`.t */"},
      {"/*!100100 DELETE FROM web1_rt.t */", "/*!100100 DELETE FROM `web1_rt_r`.t */"},
      {"/*! DELETE FROM web1_rt.t */", "/*! DELETE FROM `web1_rt_r`.t */"},
      // ...but for MySQL's from 5.7 on, which MariaDB takes for comments, one inside them too.
      {"SELECT 1 /*!50701 , web1_rt.t /* web1_rt.t */ web1_rt.t */, web1_rt.t",
       "SELECT 1 /*!50701 , web1_rt.t /* web1_rt.t */ web1_rt.t */, `web1_rt_r`.t"},
      {"/*M!50701 DELETE FROM web1_rt.t */", "/*M!50701 DELETE FROM `web1_rt_r`.t */"},
      {"SELECT 1 /* /* */ web1_rt.t", "SELECT 1 /* /* */ `web1_rt_r`.t"},
      // An unfinished string or comment runs to the end.
      {"SELECT 'web1_rt.t", "SELECT 'web1_rt.t"},
      {"SELECT /* web1_rt.t", "SELECT /* web1_rt.t"},
  };
  for (const RenameCase& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(RenameDatabase(c.statement, "web1_rt", "web1_rt_r", {}), c.renamed);
  }
}

TEST(RenameDatabase, NamesWithQuotesAndSpacesAreMatchedAndWrittenQuoted) {
  const RenameCase cases[] = {
      {"DELETE FROM `we``ird'db`.t", "DELETE FROM `new``one`.t"},
      {"DELETE FROM `we``ird'db` .t, 'we`ird''db.t'", "DELETE FROM `new``one` .t, 'we`ird''db.t'"},
  };
  for (const RenameCase& c : cases) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(RenameDatabase(c.statement, "we`ird'db", "new`one", {}), c.renamed);
  }
  EXPECT_EQ(RenameDatabase("DELETE FROM `a b`.t", "a b", "c d", {}), "DELETE FROM `c d`.t");
  EXPECT_EQ(RenameDatabase("DELETE FROM d\xc3\xa9.t", "d\xc3\xa9", "x", {}), "DELETE FROM `x`.t");
  // A name of digits alone is a number unquoted.
  EXPECT_EQ(RenameDatabase("SELECT 1.5, `1`.t", "1", "2", {}), "SELECT 1.5, `2`.t");
}

// The dialect of `sql_mode` and `charset`, which the test expects known.
SqlDialect Dialect(std::string_view sql_mode, std::string_view charset) {
  auto dialect = DialectOf(sql_mode, charset);
  EXPECT_TRUE(dialect.ok()) << dialect.error().Message();
  return dialect.ok() ? *dialect : SqlDialect{};
}

TEST(RenameDatabase, TheSqlModeDecidesQuotesAndBackslashes) {
  const SqlDialect ansi = Dialect("PIPES_AS_CONCAT,ANSI_QUOTES,IGNORE_SPACE,ANSI", "utf8mb4");
  EXPECT_TRUE(ansi.ansi_quotes);
  EXPECT_EQ(RenameDatabase("DELETE FROM \"db\".t WHERE c = 'db.t'", "db", "x", ansi),
            "DELETE FROM `x`.t WHERE c = 'db.t'");
  EXPECT_EQ(RenameDatabase("DELETE FROM \"db\".t", "db", "x", {}), "DELETE FROM \"db\".t");
  EXPECT_TRUE(Dialect("ORACLE", "utf8mb4").ansi_quotes);
  // Without backslash escapes, a backslash ends nothing: the string closes at its quote.
  const SqlDialect plain = Dialect("STRICT_ALL_TABLES,NO_BACKSLASH_ESCAPES", "latin1");
  EXPECT_TRUE(plain.no_backslash_escapes);
  EXPECT_EQ(RenameDatabase("SELECT 'a\\' FROM db.t", "db", "x", plain), "SELECT 'a\\' FROM `x`.t");
  EXPECT_EQ(RenameDatabase("SELECT 'a\\' FROM db.t", "db", "x", {}), "SELECT 'a\\' FROM db.t");
  EXPECT_FALSE(Dialect("NO_BACKSLASH_ESCAPES_X", "utf8").no_backslash_escapes);
  // MSSQL quotes a name in brackets too, "]]" standing for "]".
  const SqlDialect mssql = Dialect(
      "PIPES_AS_CONCAT,ANSI_QUOTES,IGNORE_SPACE,MSSQL,NO_KEY_OPTIONS,NO_TABLE_OPTIONS", "utf8mb4");
  EXPECT_EQ(
      RenameDatabase("SELECT [it's], [a]]db.t] FROM [db].t WHERE c = 'db.t'", "db", "x", mssql),
      "SELECT [it's], [a]]db.t] FROM `x`.t WHERE c = 'db.t'");
  EXPECT_EQ(RenameDatabase("SELECT [db].t", "db", "x", ansi), "SELECT [db].t");
}

// A replacement right after a name's closing backtick would join it: "`v``x`" is one name.
TEST(RenameDatabase, AReplacementNeverJoinsTheNameBeforeIt) {
  const SqlDialect oracle = Dialect(
      "PIPES_AS_CONCAT,ANSI_QUOTES,IGNORE_SPACE,ORACLE,NO_KEY_OPTIONS,NO_TABLE_OPTIONS,"
      "NO_FIELD_OPTIONS,NO_AUTO_CREATE_USER,SIMULTANEOUS_ASSIGNMENT",
      "utf8mb4");
  EXPECT_EQ(RenameDatabase("CREATE PROCEDURE p AS `v`alice_shop.t.a%TYPE; BEGIN NULL; END",
                           "alice_shop", "alice_shop_old", oracle),
            "CREATE PROCEDURE p AS `v` `alice_shop_old`.t.a%TYPE; BEGIN NULL; END");
  EXPECT_EQ(RenameDatabase("SELECT 1 AS `v`\"db\".t", "db", "x", oracle), "SELECT 1 AS `v` `x`.t");
  EXPECT_EQ(RenameDatabase("SELECT 'v'db.t", "db", "x", {}), "SELECT 'v'`x`.t");
}

struct CharsetCase {
  const char* charset;
  std::string statement;
  std::string renamed;
};

// Each set's own bytes, next to the source's name, read as the server reads them (their classes
// probed from MariaDB 10.11, agents/dbserver/sql_names_integration_test.cpp).
TEST(RenameDatabase, EachCharacterSetReadsAsTheServerReadsIt) {
  const CharsetCase cases[] = {
      // Half-width katakana are one byte in sjis and cp932: a backtick or backslash after one
      // is itself.
      {"sjis", "SELECT a AS `\xc3\xbd\xc4` FROM db.t", "SELECT a AS `\xc3\xbd\xc4` FROM `x`.t"},
      {"cp932", "SELECT '\xb1\\\\' AS a, (SELECT a FROM db.t) AS b",
       "SELECT '\xb1\\\\' AS a, (SELECT a FROM `x`.t) AS b"},
      {"sjis", "SELECT '\xb1\\\\' AS a, 'db.t' AS b", "SELECT '\xb1\\\\' AS a, 'db.t' AS b"},
      // A lead byte and its ASCII trail are one character.
      {"sjis", "SELECT '\x95\\' FROM db.t", "SELECT '\x95\\' FROM `x`.t"},
      {"big5", "SELECT '\xa4\\' FROM db.t", "SELECT '\xa4\\' FROM `x`.t"},
      {"gbk", "SELECT `\x81`` FROM db.t", "SELECT `\x81`` FROM `x`.t"},
      // A lead only where the set has one: big5 from 0xA1, euckr's trails letters alone.
      {"big5", "SELECT '\x81\\\\', 'db.t'", "SELECT '\x81\\\\', 'db.t'"},
      {"euckr", "SELECT '\xb0\\\\', 'db.t'", "SELECT '\xb0\\\\', 'db.t'"},
      {"ujis", "SELECT '\x8f\xa1\\\\', 'db.t'", "SELECT '\x8f\xa1\\\\', 'db.t'"},
      // A byte that starts no character ends a name.
      {"utf8mb4", "SELECT \xc3\xa9\x80 db.t", "SELECT \xc3\xa9\x80 `x`.t"},
      {"utf8mb4",
       "SELECT \xc3\xa9"
       "db.t",
       "SELECT \xc3\xa9"
       "db.t"},
      // A no-break space is a blank in latin1, and starts a comment after "--".
      {"latin1", "SELECT a FROM db\xa0.t", "SELECT a FROM `x`\xa0.t"},
      {"latin1", "SELECT a --\xa0it's the live one\n, 'db.t' AS b FROM db.t",
       "SELECT a --\xa0it's the live one\n, 'db.t' AS b FROM `x`.t"},
      {"keybcs2", "SELECT a FROM db\xff.t", "SELECT a FROM `x`\xff.t"},
      {"latin1", "SELECT 1 --\x7f'\n, db.t", "SELECT 1 --\x7f'\n, `x`.t"},
      // ...but not in utf8mb4, nor DEL after "--" in latin2.
      {"utf8mb4", "SELECT a FROM db\xa0.t", "SELECT a FROM db\xa0.t"},
      {"latin2", "SELECT 1 --\x7f db.t", "SELECT 1 --\x7f `x`.t"},
      // A letter of latin1 goes on the name.
      {"latin1",
       "SELECT \xe9"
       "db.t",
       "SELECT \xe9"
       "db.t"},
      // swe7 has letters where ASCII has brackets.
      {"swe7", "SELECT [db.t", "SELECT [db.t"},
      {"latin1", "SELECT [db.t", "SELECT [`x`.t"},
      // A user variable's name is read byte by byte: in big5 a lead byte goes on it, its
      // ASCII trail not.
      {"big5", "SET @v\xa4`db`.t", "SET @v\xa4`x`.t"},
      {"sjis",
       "SET @v\x81\x40"
       "db.t",
       "SET @v\x81\x40"
       "db.t"},
  };
  for (const CharsetCase& c : cases) {
    SCOPED_TRACE(std::string(c.charset) + ": " + c.statement);
    EXPECT_EQ(RenameDatabase(c.statement, "db", "x", Dialect("", c.charset)), c.renamed);
  }
}

TEST(RenameDatabase, ASetWithoutKnownRulesIsRefused) {
  for (const char* charset : {"ucs2", "utf32", "klingon", ""}) {
    auto dialect = DialectOf("", charset);
    ASSERT_FALSE(dialect.ok()) << charset;
    EXPECT_THAT(dialect.error().Message(), ::testing::HasSubstr("its lexical rules are not known"));
  }
  EXPECT_TRUE(DialectOf("", "utf8").ok());
}

TEST(RenameDatabase, ASecondByteOfATwoByteCharacterIsNoQuote) {
  // In sjis, 0x95 0x5C is one character whose second byte is a backslash, and 0x83 0x60 one
  // whose second byte is a backtick.
  const SqlDialect sjis = Dialect("", "sjis");
  EXPECT_EQ(RenameDatabase("SELECT `\x83`` FROM db.t", "db", "x", sjis),
            "SELECT `\x83`` FROM `x`.t");
  EXPECT_EQ(RenameDatabase("DELETE FROM `\x83`x`.t", "\x83`x", "\x83`y", sjis),
            "DELETE FROM `\x83`y`.t");
  EXPECT_EQ(QuoteName("\x83`", sjis), "`\x83``");
  EXPECT_EQ(QuoteName("\x83`", {}), "`\x83```");
}

}  // namespace
}  // namespace agent::dbserver::internal
