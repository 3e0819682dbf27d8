#include "agents/dbserver/internal/innodb_checkpoint.h"

#include <gtest/gtest.h>

namespace agent::dbserver::internal {
namespace {

TEST(ParseInnodbLog, ReadsTheLogSectionOfEitherServer) {
  const struct {
    const char* name;
    const char* status;
    std::optional<std::uint64_t> lsn, checkpoint;
  } cases[] = {
      {"MariaDB",
       "---\nLOG\n---\nLog sequence number 3083857\nLog flushed up to   3083857\n"
       "Pages flushed up to 3083857\nLast checkpoint at  3083841\n----\n",
       3083857, 3083841},
      {"MySQL, wide columns",
       "Log sequence number          19157263\r\nLog buffer assigned up to    19157263\r\n"
       "Last checkpoint at           19157000\r\n",
       19157263, 19157000},
      {"no checkpoint", "Log sequence number 12\n", std::nullopt, std::nullopt},
      {"two numbers", "Log sequence number 0 12\nLast checkpoint at 0 9\n", std::nullopt,
       std::nullopt},
      {"not a number", "Log sequence number x\nLast checkpoint at 9\n", std::nullopt, std::nullopt},
      {"too large", "Log sequence number 99999999999999999999\nLast checkpoint at 9\n",
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto log = ParseInnodbLog(c.status);
    ASSERT_EQ(log.has_value(), c.lsn.has_value());
    if (!log) continue;
    EXPECT_EQ(log->lsn, *c.lsn);
    EXPECT_EQ(log->checkpoint, *c.checkpoint);
  }
}

}  // namespace
}  // namespace agent::dbserver::internal
