/*
 * Pins the text and JSON forms of the version record, including input that must be refused.
 */
#include "agents/ovra/version_info.h"

#include <gtest/gtest.h>

namespace agent::ovra {
namespace {

TEST(VersionInfo, StringQuotesDateAndCommit) {
  const VersionInfo v{"1.0.0", "22", "2026-08-31T09:37:47Z", "c", "master"};
  EXPECT_EQ(v.String(), R"(1.0.0-22, built at "2026-08-31T09:37:47Z" from "c")");
  // A quote inside the date has to come out escaped, and an empty commit still prints its pair of
  // quotes.
  const VersionInfo odd{"1", "2", "a\"b", "", ""};
  EXPECT_EQ(odd.String(), R"(1-2, built at "a\"b" from "")");
}

TEST(VersionInfo, MarshalJsonInsertsPartsAsTheyAre) {
  EXPECT_EQ((VersionInfo{"1.0.0", "22", "d", "c", "b"}).MarshalJSON(), R"("1.0.0-22")");
  EXPECT_EQ((VersionInfo{}).MarshalJSON(), R"("-")");
}

TEST(VersionInfo, UnmarshalJsonSplitsAtDashes) {
  struct Case {
    std::string_view json;
    std::string_view version, build;
  };
  const Case cases[] = {
      {R"("2.1.0-7")", "2.1.0", "7"},
      {R"("2.1.0")", "2.1.0", "old"},
      {R"("2.1.0-7-rc1")", "2.1.0", "7"},
      {R"("-9")", "", "9"},
      {"null", "", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The fields start with known values, so a case that expects "old" shows that BuildNumber was
    // not written.
    VersionInfo v{"old", "old", "date", "commit", "branch"};
    ASSERT_FALSE(v.UnmarshalJSON(c.json));
    EXPECT_EQ(v.Version, c.version);
    EXPECT_EQ(v.BuildNumber, c.build);
    EXPECT_EQ(v.BuildDate, "date");
    EXPECT_EQ(v.CommitHash, "commit");
    EXPECT_EQ(v.BranchName, "branch");
  }
  // The first four are valid JSON of the wrong kind, the last does not parse; both error paths
  // must leave Version as it was.
  for (std::string_view bad : {"12", "true", "[]", "{}", "\"unterminated"}) {
    SCOPED_TRACE(bad);
    VersionInfo v{"old", "old", "", "", ""};
    EXPECT_TRUE(v.UnmarshalJSON(bad));
    EXPECT_EQ(v.Version, "old");
  }
}

}  // namespace
}  // namespace agent::ovra
