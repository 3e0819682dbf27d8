#include "agents/restoreenv/restore_run.h"

#include <gtest/gtest.h>

#include "agents/base/testing/temp_dir.h"

namespace agent::restoreenv {
namespace {

// Each of these would aim the working area's chmod, binds or clean-up at the host itself.
TEST(CheckMountPoint, RefusesWhatIsNoBackupMount) {
  base::testing::TempDir plain;
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"", R"(invalid mount point "": none given)"},
      {"mnt/backup", R"(invalid mount point "mnt/backup": not an absolute path)"},
      {"/", R"(invalid mount point "/": the host's root directory)"},
      {"//", R"(invalid mount point "//": the host's root directory)"},
      {"/./..", R"(invalid mount point "/./..": the host's root directory)"},
      {plain.path(), "invalid mount point \"" + plain.path() + "\": not a mount point"},
      {plain / "missing", "invalid mount point \"" + plain / "missing" + "\": statx " +
                              plain / "missing" + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(CheckMountPoint(c.path).Message(), c.want);
  }
}

TEST(CheckMountPoint, AcceptsAMountPoint) { EXPECT_FALSE(CheckMountPoint("/proc")); }

}  // namespace
}  // namespace agent::restoreenv
