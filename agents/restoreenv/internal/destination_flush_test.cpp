#include "agents/restoreenv/internal/destination_flush.h"

#include <gtest/gtest.h>

#include <fstream>

#include "agents/base/testing/fault_fs.h"
#include "agents/base/testing/temp_dir.h"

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

// Requested copies some of which the caller syncs: each other file and the directory are synced
// (a failing sync names the file); a name the copy passed over makes it the whole file system's
// flush, no failure.
TEST(FlushCopies, SyncsTheOtherRequestedFilesOrTheWholeFileSystem) {
  base::testing::TempDir dir;
  for (const char* name : {"t.ibd", "t.frm", "m.MYD"}) std::ofstream(dir.Join(name)) << name;
  fscopy::Parameters params;
  params.Destination = dir.path();
  params.Include = {"t.ibd", "t.frm", "m.MYD"};
  params.Unsynced = {"t.ibd", "t.frm"};
  base::OsFileSystem os;
  base::testing::FaultFs fs(os);
  fs.FailSync(dir.Join("t.frm"), EIO);  // left to the caller: never synced here
  EXPECT_FALSE(FlushCopies(fs, params));
  fs.FailSync(dir.Join("m.MYD"), EIO);
  const base::Error err = FlushCopies(fs, params);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("failed to sync restored file " + dir.Join("m.MYD")),
            std::string::npos)
      << err.Message();
  params.Include.push_back("passed-over");
  EXPECT_FALSE(FlushCopies(fs, params));
}

}  // namespace
}  // namespace agent::restoreenv::internal
