/*
 * Checks FileLimitArgs against a table of limits, comparing whole lists so that an extra, missing
 * or reordered option fails.
 */
#include "agents/dbserver/file_limits.h"

#include <gtest/gtest.h>

namespace agent::dbserver {
namespace {

TEST(FileLimitArgs, SmallLimitsAlsoSizeTheInnodbFilesAndTableCache) {
  struct Case {
    std::uint64_t limit;
    std::vector<std::string> want;
  };
  // For 5000 the 40 % share is exactly 2000 and is left out; for 20 the shares are 8 and 3, both
  // lifted to 10.
  const Case cases[] = {
      {0, {}},
      {1024, {"--open-files-limit=1024", "--innodb-open-files=409", "--table-open-cache=153"}},
      {5000, {"--open-files-limit=5000", "--table-open-cache=750"}},
      {1048576, {"--open-files-limit=1048576"}},
      {20, {"--open-files-limit=20", "--innodb-open-files=10", "--table-open-cache=10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(FileLimitArgs(c.limit), c.want);
  }
}

}  // namespace
}  // namespace agent::dbserver
