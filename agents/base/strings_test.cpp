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

TEST(Fields, SplitsOnRunsOfWhiteSpace) {
  EXPECT_THAT(Fields("  /dev/sda1\t/mnt  ext4\n"), ElementsAre("/dev/sda1", "/mnt", "ext4"));
  EXPECT_THAT(Fields("one"), ElementsAre("one"));
  EXPECT_THAT(Fields(" \t\n"), IsEmpty());
  EXPECT_THAT(Fields(""), IsEmpty());
}

}  // namespace
}  // namespace agent::base
