#include "agents/restoreenv/internal/destination_flush.h"

#include <gtest/gtest.h>

namespace agent::restoreenv::internal {
namespace {

using Paths = std::vector<std::string>;

// Mount points below a directory, whole components only, the directory itself not among them.
TEST(MountsBelow, TakesWholeComponentsBelowTheDirectoryOnly) {
  const std::string mountinfo =
      "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "30 22 8:2 / /home rw - ext4 /dev/sda2 rw\n"
      "31 30 8:3 / /home/u/mail rw - xfs /dev/sda3 rw\n"
      "32 30 8:4 / /home/u2 rw - ext4 /dev/sda4 rw\n"
      "33 31 0:40 / /home/u/mail/with\\040space rw - tmpfs tmpfs rw\n"
      "34 30 8:5 / /home/u rw - ext4 /dev/sda5 rw\n";
  struct Case {
    const char* dir;
    Paths below;
  };
  const Case cases[] = {
      {"/home/u", {"/home/u/mail", "/home/u/mail/with space"}},
      {"/home/u/", {"/home/u/mail", "/home/u/mail/with space"}},
      {"/home", {"/home/u/mail", "/home/u2", "/home/u/mail/with space", "/home/u"}},
      {"/home/u2", {}},
      {"/var", {}},
      {"/", {"/home", "/home/u/mail", "/home/u2", "/home/u/mail/with space", "/home/u"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MountsBelow(mountinfo, c.dir), c.below) << c.dir;
  }
}

}  // namespace
}  // namespace agent::restoreenv::internal
