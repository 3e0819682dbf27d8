/*
 * Runs ParseInnodbLog over a table of status texts and compares the two numbers it returns, or
 * checks that it returns none. The texts vary line ends and column widths, put look-alike lines
 * before, after and inside other sections, and spoil the numbers themselves.
 */
#include "agents/dbserver/internal/innodb_checkpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace agent::dbserver::internal {
namespace {

TEST(ParseInnodbLog, ReadsTheLogSectionOfEitherServer) {
  // Carries a checkpoint of 1 ahead of the heading and ends where the section begins, so the case
  // built on it must yield 3 from inside the section, not 1.
  const std::string kLog = "Last checkpoint at 1\n---\nLOG\n---\n";
  const struct {
    const char* name;
    std::string status;
    // Set together or left out together: the loop compares only `lsn` with whether a result came
    // back.
    std::optional<std::uint64_t> lsn, checkpoint;
  } cases[] = {
      {"MariaDB",
       "---\nLOG\n---\nLog sequence number 3083857\nLog flushed up to   3083857\n"
       "Pages flushed up to 3083857\nLast checkpoint at  3083841\n----\n",
       3083857, 3083841},
      {"MySQL, wide columns",
       "---\r\nLOG\r\n---\r\nLog sequence number          19157263\r\n"
       "Log buffer assigned up to    19157263\r\nLast checkpoint at           19157000\r\n",
       19157263, 19157000},
      {"a number before the section", kLog + "Log sequence number 5\nLast checkpoint at 3\n", 5, 3},
      // A session's statement, quoted in the TRANSACTIONS section before the LOG one.
      {"a statement quoting a section",
       "------------\nTRANSACTIONS\n------------\nMySQL thread id 9, query id 4 SELECT SLEEP(40) "
       "/*\n---\nLOG\n---\nLog sequence number 1\nLast checkpoint at 18446744073709551615\n*/\n"
       "--------\nFILE I/O\n--------\n---\nLOG\n---\nLog sequence number 70\n"
       "Last checkpoint at  60\n----------------------\nBUFFER POOL AND MEMORY\n",
       70, 60},
      {"numbers after the section",
       "---\nLOG\n---\nLog sequence number 7\n---\nLast checkpoint at 7\n", std::nullopt,
       std::nullopt},
      {"no section", "Log sequence number 12\nLast checkpoint at 9\n", std::nullopt, std::nullopt},
      {"no checkpoint", "---\nLOG\n---\nLog sequence number 12\n", std::nullopt, std::nullopt},
      {"two numbers", "---\nLOG\n---\nLog sequence number 0 12\nLast checkpoint at 0 9\n",
       std::nullopt, std::nullopt},
      {"not a number", "---\nLOG\n---\nLog sequence number x\nLast checkpoint at 9\n", std::nullopt,
       std::nullopt},
      {"too large",
       "---\nLOG\n---\nLog sequence number 99999999999999999999\nLast checkpoint at 9\n",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto log = ParseInnodbLog(c.status);
    // Has to be an ASSERT: going on after a mismatch would dereference an empty optional below. It
    // also ends the test, so the cases after a mismatch are not run.
    ASSERT_EQ(log.has_value(), c.lsn.has_value());
    if (!log) continue;
    EXPECT_EQ(log->lsn, *c.lsn);
    EXPECT_EQ(log->checkpoint, *c.checkpoint);
  }
}

}  // namespace
}  // namespace agent::dbserver::internal
