#include "agents/base/strings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace agent::base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(TrimSpace, DropsOuterWhiteSpaceOnly) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\n"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // not ASCII white space
}

TEST(ToLower, LowersAsciiLettersOnly) {
  EXPECT_EQ(ToLower("Shop.TEST-09_@Z"), "shop.test-09_@z");
  EXPECT_EQ(ToLower(""), "");
  EXPECT_EQ(ToLower("\xc3\x84\xc9"), "\xc3\x84\xc9");  // bytes of UTF-8 and Latin-1 stay
}

TEST(Fields, SplitsOnRunsOfWhiteSpace) {
  EXPECT_THAT(Fields("  /dev/sda1\t/mnt  ext4\n"), ElementsAre("/dev/sda1", "/mnt", "ext4"));
  EXPECT_THAT(Fields("one"), ElementsAre("one"));
  EXPECT_THAT(Fields(" \t\n"), IsEmpty());
  EXPECT_THAT(Fields(""), IsEmpty());
}

}  // namespace
}  // namespace agent::base
