/*
 * Checks how the mount table is filtered by prefix, using a `proc/mounts` file written below a
 * temporary directory and read through a file system rooted there, so no real mounts or privileges
 * are needed.
 */
#include "agents/restoreenv/working_area.h"

#include <gtest/gtest.h>

#include "agents/base/base_path_file_system.h"
#include "agents/base/testing/temp_dir.h"

namespace agent::restoreenv {
namespace {

TEST(FindMountsByPrefix, MatchesWholeComponentsOfTheEscapedText) {
  base::testing::TempDir dir;
  ASSERT_TRUE(dir.Write("proc/mounts",
                        "/dev/sda1 / ext4 rw 0 0\n"
                        "/dev/sdb1 /mnt/b ext4 rw 0 0\n"
                        "/dev/sdb2 /mnt/bc ext4 rw 0 0\n"
                        "tmpfs /mnt/b/var/lib/mysql/db\\040one tmpfs rw 0 0\n"
                        "short\n"
                        "\n"
                        "/dev/sdc1 /mnt/b/home xfs rw 0 0\n"));
  base::BasePathFileSystem fs(dir.path());
  struct Case {
    const char* prefix;
    std::vector<std::string> want;
  };
  // `/mnt/b` must not match `/mnt/bc`, and a space matches only as the file's own `\040`. The
  // lines with fewer than two fields are skipped without an error.
  const Case cases[] = {
      {"/mnt/b", {"/mnt/b", "/mnt/b/var/lib/mysql/db\\040one", "/mnt/b/home"}},
      {"/mnt/b/var/lib/mysql/db\\040one", {"/mnt/b/var/lib/mysql/db\\040one"}},
      {"/mnt/b/var/lib/mysql/db one", {}},
      {"/mnt/bc", {"/mnt/bc"}},
      {"/mnt/x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto mounts = FindMountsByPrefix(fs, c.prefix);
    ASSERT_TRUE(mounts.ok()) << mounts.error().Message();
    std::vector<std::string> got;
    for (const ProcMount& m : *mounts) got.push_back(m.MountPoint);
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ((*FindMountsByPrefix(fs, "/mnt/b/home"))[0].Device, "/dev/sdc1");

  // 70 KiB exceeds the 64 KiB line limit. The valid match before it is dropped: the caller gets
  // the error, not a partial list.
  ASSERT_TRUE(dir.Write("proc/mounts", "a /mnt/b\n" + std::string(70 * 1024, 'x') + "\n"));
  EXPECT_EQ(FindMountsByPrefix(fs, "/mnt/b").error().Message(), "bufio.Scanner: token too long");
}

}  // namespace
}  // namespace agent::restoreenv
