/*
 * Exercises version parsing, ordering and canonical text, then the constraint tables and small
 * parsers of the shared database helpers. The cases are mostly tables of literals, with
 * SCOPED_TRACE naming the one that failed.
 */
#include "agents/core/config/version.h"

#include <gtest/gtest.h>

#include "agents/core/db/shared_tables.h"

namespace agent::core {
namespace {

TEST(Version, ConstraintsCompareSegmentsAsNumbers) {
  struct Case {
    const char* version;
    const char* constraint;
    bool want;
  };
  // "10.10" against "<10.9" is the telling case: as text it would sort below, but as numbers 10
  // exceeds 9.
  const Case cases[] = {
      {"10.11.6", ">=10.5", true},       {"10.4.32", ">=10.5", false},
      {"10.5", ">=10.5", true},          {"11.0.1", ">=11.0.1", true},
      {"11.0.0", ">=11.0.1", false},     {"10.4.1", ">=10.4.1", true},
      {"10.4.0", ">=10.4.1", false},     {"9.9.9", ">=10.4", false},
      {"10.10", "<10.9", false},         {"8.0.36", ">=10.5", false},
      {"10.6.1", ">= 10.4, < 11", true}, {"11.2.0", ">= 10.4, < 11", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.constraint);
    auto v = Version::Parse(c.version);
    auto set = VersionConstraints::Parse(c.constraint);
    ASSERT_TRUE(v.ok() && set.ok());
    EXPECT_EQ(set->Check(*v), c.want);
  }
  // A default-constructed set holds no constraints and so accepts a version.
  EXPECT_TRUE(VersionConstraints().Check(*Version::Parse("1.0")));
}

// The suffix outweighs nothing but a tie: 8.0.36-log is below 8.0.36 yet still above 8.0.35.
TEST(Version, PrereleaseRanksBelowRelease) {
  auto pre = Version::Parse("8.0.36-log");
  ASSERT_TRUE(pre.ok());
  EXPECT_EQ(pre->Prerelease(), "log");
  EXPECT_LT(pre->Compare(*Version::Parse("8.0.36")), 0);
  EXPECT_GT(pre->Compare(*Version::Parse("8.0.35")), 0);
}

TEST(Version, MalformedTextsFail) {
  // Each text breaks a different rule: no number at all, a dot without a digit behind it, an empty
  // pre-release part, a prefix other than "v", or a blank inside.
  for (const char* text : {"", "abc", "10.", "10..1", "1.2-", "x10.1", "10.1 beta"}) {
    SCOPED_TRACE(text);
    auto v = Version::Parse(text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().Message(), std::string("Malformed version: ") + text);
  }
  EXPECT_EQ(VersionConstraints::Parse(">=ten").error().Message(), "Malformed constraint: >=ten");
}

// Leading zeros vanish because segments are stored as integers: "018.00.061" becomes 18, 0, 61.
TEST(Version, CanonicalTextPadsToThreeNumbers) {
  for (const auto& [text, canonical] : std::initializer_list<std::pair<const char*, const char*>>{
           {"18.0", "18.0.0"},
           {"v18.0.61", "18.0.61"},
           {"018.00.061", "18.0.61"},
           {"1.2.3.4", "1.2.3.4"},
           {"18.0.61-rc1+b7.x", "18.0.61-rc1+b7.x"},
           {"7", "7.0.0"}}) {
    SCOPED_TRACE(text);
    auto v = Version::Parse(text);
    ASSERT_TRUE(v.ok()) << v.error().Message();
    EXPECT_EQ(v->String(), canonical);
  }
  // The second number exceeds the int64_t maximum of 9223372036854775807, which has its own
  // message.
  EXPECT_EQ(Version::Parse("18.99999999999999999999").error().Message(),
            "Error parsing version: 18.99999999999999999999");
}

TEST(SharedTables, HoldTheFixedValues) {
  EXPECT_EQ(BackupStageVersions().String(), ">=10.4.1");
  EXPECT_EQ(MariaDb104Versions().String(), ">=10.4");
  EXPECT_EQ(ClientProgramVersions().String(), ">=10.5");
  EXPECT_EQ(DumpProgramVersions().String(), ">=11.0.1");
  const auto& ext = StorageEngineExtensions();
  // Vectors compare in order, so reordering the extensions fails here.
  EXPECT_EQ(ext.at("Aria"), (std::vector<std::string>{".MAI", ".frm", ".MAD"}));
  EXPECT_TRUE(ext.at("MyRocks").empty());
  EXPECT_EQ(ext.size(), 6u);
  EXPECT_EQ(MatchProcessState("Name:\tmariadbd\nState:\tZ (zombie)\n"), 'Z');
  EXPECT_EQ(MatchProcessState("State:S"), std::nullopt);  // \s+ needs a blank
  // X is not accepted as a state, so the search moves on to the second line.
  EXPECT_EQ(MatchProcessState("State: X\nState:  D\n"), 'D');
  EXPECT_EQ(MatchProcessState("Name: x\n"), std::nullopt);
  auto limit = GetFileLimit();
  ASSERT_TRUE(limit.ok());
  // The real limit depends on the machine, hence only a lower bound.
  EXPECT_GT(limit->soft, 0u);
}

}  // namespace
}  // namespace agent::core
