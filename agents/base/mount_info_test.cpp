/*
 * Feeds whole mountinfo texts to the parser and compares the decoded mount points, in order.
 */
#include "agents/base/mount_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace agent::base {
namespace {

TEST(MountInfo, Targets) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> want;
  };
  // In "\09b" the 9 is not an octal digit, and "\04" ends the field one digit short, so both are
  // kept as written. In the skipping case, "1 0 0:1 /" has only four fields.
  const Case cases[] = {
      {"optional fields and no final line feed",
       "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 shared:7 - ext3 /dev/root rw\n"
       "37 36 0:5 / /mnt/b rw - tmpfs t rw",
       {"/mnt/parent", "/mnt/b"}},
      {"escaped space, tab, line feed and backslash",
       "1 0 0:1 / /a\\040b rw - tmpfs t rw\n1 0 0:1 / /c\\011d\\012e\\134f rw - tmpfs t rw\n",
       {"/a b", "/c\td\ne\\f"}},
      {"a backslash without three octal digits stays",
       "1 0 0:1 / /a\\09b\\04 rw - tmpfs t rw\n",
       {"/a\\09b\\04"}},
      {"short and empty lines are skipped", "\n1 0 0:1 /\n2 0 0:1 / /x rw - t t rw\n", {"/x"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ParseMountInfoTargets(c.text), c.want);
  }
}

}  // namespace
}  // namespace agent::base
