/*
 * Checks how SHOW GRANTS lines become a privilege list: which line is chosen for a database, which
 * lines are refused and with what text, and how account names and privilege words are written. The
 * choice is tested through one table of lines and results; the rest are direct calls on literals,
 * so no database server is needed.
 */
#include "agents/plesk/grants.h"

#include <gtest/gtest.h>

#include <chrono>

namespace agent::plesk {
namespace {

using Lines = std::vector<std::string>;

TEST(GrantPrivilegesOn, TakesTheLineOfTheSourceDatabase) {
  const std::string usage = "GRANT USAGE ON *.* TO `u`@`localhost` IDENTIFIED BY PASSWORD '*AB'";
  const struct {
    const char* name;
    Lines lines;
    const char* database;
    const char* want;  // privileges, or the error
  } kCases[] = {
      {"usage skipped",
       {usage, "GRANT SELECT, INSERT, LOCK TABLES ON `wp1`.* TO `u`@`localhost`"},
       "wp1",
       "Select, Insert, Lock Tables"},
      {"all privileges",
       {usage, "GRANT ALL PRIVILEGES ON `wp1`.* TO `u`@`%`"},
       "wp1",
       "All Privileges"},
      {"by database, not by position",
       {usage, "GRANT SELECT ON `other`.* TO `u`@`%`",
        "GRANT DELETE, UPDATE ON `wp1`.* TO `u`@`%`"},
       "wp1",
       "Delete, Update"},
      {"escaped pattern",
       {"GRANT CREATE VIEW, SHOW VIEW ON `wp\\_1`.* TO `u`@`%`"},
       "wp_1",
       "Create View, Show View"},
      {"backtick in the name", {"GRANT SELECT ON `a``b`.* TO `u`@`%`"}, "a`b", "Select"},
      {"global only",
       {"GRANT ALL PRIVILEGES ON *.* TO `u`@`%`"},
       "wp1",
       "no grant on database \"wp1\""},
      {"no rows", {}, "wp1", "no grant on database \"wp1\""},
      {"column grant",
       {"GRANT SELECT (id) ON `wp1`.`t` TO `u`@`%`"},
       "wp1",
       "grant line does not match: GRANT SELECT (id) ON `wp1`.`t` TO `u`@`%`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = GrantPrivilegesOn(c.lines, c.database);
    // One column serves both outcomes: a success is compared by its list, a failure by its
    // message, so an unexpected failure shows its text in the mismatch.
    EXPECT_EQ(got ? *got : got.error().Message(), c.want);
  }
}

TEST(GrantPrivilegesOn, HostileLineIsRefusedInLinearTime) {
  // A line that makes a backtracking "([A-Z,\s]+)+" try every split of its privilege list.
  std::string line = "GRANT ";
  // 5000 repeats of an eight-byte piece make a line of about 40 KB, and with "X" at its end it has
  // no ON clause, so nothing can match.
  for (int i = 0; i < 5000; ++i) line += "SELECT, ";
  line += "X";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(GrantPrivilegesOn({line}, "wp1").ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(GrantAccountName, DoublesBackticks) {
  EXPECT_EQ(GrantAccountName("a`b", "lo`cal"), "`a``b`@`lo``cal`");
}

TEST(CapitalizePrivileges, EachPieceTrimmedAndCapitalised) {
  // Blanks around a comma go, and a run of blanks inside a piece shrinks to one: "  LOCK   TABLES"
  // gives "Lock Tables".
  EXPECT_EQ(CapitalizePrivileges("SELECT,INSERT ,  LOCK   TABLES"), "Select, Insert, Lock Tables");
  EXPECT_EQ(CapitalizePrivileges("ALL PRIVILEGES"), "All Privileges");
  EXPECT_EQ(CapitalizePhrase("  create  TEMPORARY tables "), "Create Temporary Tables");
}

}  // namespace
}  // namespace agent::plesk
