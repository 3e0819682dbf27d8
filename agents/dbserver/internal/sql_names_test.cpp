#include "agents/dbserver/internal/sql_names.h"

#include <gtest/gtest.h>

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

TEST(RenameDatabase, TheSqlModeDecidesQuotesAndBackslashes) {
  const SqlDialect ansi = DialectOf("PIPES_AS_CONCAT,ANSI_QUOTES,IGNORE_SPACE,ANSI", "utf8mb4");
  EXPECT_TRUE(ansi.ansi_quotes);
  EXPECT_EQ(RenameDatabase("DELETE FROM \"db\".t WHERE c = 'db.t'", "db", "x", ansi),
            "DELETE FROM `x`.t WHERE c = 'db.t'");
  EXPECT_EQ(RenameDatabase("DELETE FROM \"db\".t", "db", "x", {}), "DELETE FROM \"db\".t");
  // Without backslash escapes, a backslash ends nothing: the string closes at its quote.
  const SqlDialect plain = DialectOf("STRICT_ALL_TABLES,NO_BACKSLASH_ESCAPES", "latin1");
  EXPECT_TRUE(plain.no_backslash_escapes);
  EXPECT_EQ(RenameDatabase("SELECT 'a\\' FROM db.t", "db", "x", plain), "SELECT 'a\\' FROM `x`.t");
  EXPECT_EQ(RenameDatabase("SELECT 'a\\' FROM db.t", "db", "x", {}), "SELECT 'a\\' FROM db.t");
  EXPECT_FALSE(DialectOf("NO_BACKSLASH_ESCAPES_X", "utf8").no_backslash_escapes);
}

TEST(RenameDatabase, ASecondByteOfATwoByteCharacterIsNoQuote) {
  // In sjis, 0x95 0x5C is one character whose second byte is a backslash, and 0x83 0x60 one
  // whose second byte is a backtick.
  const SqlDialect sjis = DialectOf("", "sjis");
  EXPECT_TRUE(sjis.two_byte_trails);
  EXPECT_EQ(RenameDatabase("SELECT '\x95\\' FROM db.t", "db", "x", sjis),
            "SELECT '\x95\\' FROM `x`.t");
  EXPECT_EQ(RenameDatabase("SELECT `\x83`` FROM db.t", "db", "x", sjis),
            "SELECT `\x83`` FROM `x`.t");
  EXPECT_EQ(RenameDatabase("DELETE FROM `\x83`x`.t", "\x83`x", "\x83`y", sjis),
            "DELETE FROM `\x83`y`.t");
  EXPECT_EQ(QuoteName("\x83`", sjis), "`\x83``");
  EXPECT_EQ(QuoteName("\x83`", {}), "`\x83```");
}

}  // namespace
}  // namespace agent::dbserver::internal
