/*
 * Checks ParsePurgeProgress against status texts written out here, so it needs no server. One
 * table of cases covers texts that give the three numbers and texts that must give none.
 */
#include "agents/dbserver/internal/purge_pause.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::dbserver::internal {
namespace {

// The last case passes the server's three lines without a heading: they count only inside a
// TRANSACTIONS section.
TEST(ParsePurgeProgress, ReadsTheServersTransactionsSection) {
  const std::string kHeading = "------------\nTRANSACTIONS\n------------\n";
  // The three numbers differ, so a parser that mixed up two fields would fail.
  const std::string kServer =
      "Trx id counter 92484\nPurge done for trx's n:o < 92480 undo n:o < 0 state: running but "
      "idle\nHistory list length 7\n";
  const struct {
    const char* name;
    std::string status;
    std::optional<PurgeProgress> want;
  } cases[] = {
      {"MariaDB", kHeading + kServer + "LIST OF TRANSACTIONS FOR EACH SESSION:\n--------\nFILE\n",
       PurgeProgress{92484, 92480, 7}},
      {"line ends of a wide client",
       "------------\r\nTRANSACTIONS\r\n------------\r\nTrx id counter 5\r\nPurge done for trx's "
       "n:o < 5 undo n:o < 0 state: running\r\nHistory list length 0\r\n",
       PurgeProgress{5, 5, 0}},
      // A deadlock's statements are quoted in the section before.
      {"a statement quoting a section first",
       "------------------------\nLATEST DETECTED DEADLOCK\n------------------------\nSELECT '\n"
       "---\nTRANSACTIONS\n---\nTrx id counter 1\n'\n" +
           kHeading + kServer,
       PurgeProgress{92484, 92480, 7}},
      {"no purge line", kHeading + "Trx id counter 3\nHistory list length 0\n", std::nullopt},
      {"purge number not a number",
       kHeading + "Trx id counter 3\nPurge done for trx's n:o < x undo\nHistory list length 0\n",
       std::nullopt},
      {"no section", kServer, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = ParsePurgeProgress(c.status);
    // An ASSERT, not an EXPECT: it ends the test on a mismatch, before the lines below could read
    // a `want` that holds nothing.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Past the assertion, no result means that none was wanted, and there are no numbers to
    // compare.
    if (!got) continue;
    EXPECT_EQ(got->trx_counter, c.want->trx_counter);
    EXPECT_EQ(got->purged_below, c.want->purged_below);
    EXPECT_EQ(got->history, c.want->history);
  }
}

}  // namespace
}  // namespace agent::dbserver::internal
