#include "agents/restoreenv/restore_run.h"

#include <gtest/gtest.h>

#include <csignal>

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

// An interrupted run says so, by which signal, what it did about it and where it stopped, on one
// line: the copy's list of errors (one a line) is joined, not written with its line breaks.
TEST(InterruptedRunText, SaysWhatHappenedAndWhatTheRunDidOnOneLine) {
  const base::Error copy = base::NewError(
      "RecoverFiles failed: 1 error(s) occurred during FS sync:\n\t* file system "
      "synchronisation was interrupted: context canceled\n\n");
  EXPECT_EQ(InterruptedRunText(SIGINT, copy, {}),
            "restore interrupted by SIGINT: it stopped at its next step and cleaned up (its "
            "private database server, mounts and working area); what it restored by then stays "
            "restored, the rest is not: run the same restore again to restore all of it. Where it "
            "stopped: RecoverFiles failed: 1 error(s) occurred during FS sync: file system "
            "synchronisation was interrupted: context canceled");
  const std::string failed_clean_up = InterruptedRunText(
      SIGTERM, base::NewError("recoverDatabasesPhaseOne failed: context canceled"),
      base::NewError("unmount a failed\nremove b failed"));
  EXPECT_EQ(failed_clean_up.find('\n'), std::string::npos) << failed_clean_up;
  EXPECT_TRUE(failed_clean_up.starts_with(
      "restore interrupted by SIGTERM: it stopped at its next step but its clean-up failed "
      "(unmount a failed; remove b failed); "))
      << failed_clean_up;
  EXPECT_TRUE(failed_clean_up.ends_with(
      "Where it stopped: recoverDatabasesPhaseOne failed: context canceled"))
      << failed_clean_up;
}

}  // namespace
}  // namespace agent::restoreenv
