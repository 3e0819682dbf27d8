// Putting back the links rsync leaves out, into a real destination (lchown needs root).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/restoreenv/internal/rsync_links.h"

namespace agent::restoreenv::internal {
namespace {

namespace stdfs = std::filesystem;

// A link put back replaces what stands at its name, gets the mapped owner and the backup's
// time, and leaves its directory's times as rsync set them; a directory rsync did not make
// leaves its link out; a link where rsync's directory should be is not followed.
TEST(PutBackAbsoluteLinks, WithOwnerAndTimesAndFollowingNoLink) {
  base::testing::TempDir dir;
  const std::string destination_ = dir.Join("home");
  stdfs::create_directories(destination_ + "/docs");
  std::ofstream(destination_ + "/docs/a") << "old";
  const timespec dir_times[2] = {{1500000000, 123456789}, {1600000000, 987654321}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (destination_ + "/docs").c_str(), dir_times, 0), 0);
  const std::string victim = dir.Join("victim");
  stdfs::create_directories(victim);
  stdfs::create_directory_symlink(victim, destination_ + "/linked");

  const std::vector<AbsoluteLink> links = {
      {"docs/a", destination_ + "/keep", 1001, 1001, {1400000000, 5000}},
      {"top", destination_, 7, 1001, {1400000001, 0}},
      {"gone/b", destination_, 1001, 1001, {}},
  };
  const fscopy::UserGroupMapping mapping{{1001, 2002}, {1001, 2003}};
  base::testing::LogCapture log(base::LogLevel::kWarning);
  ASSERT_FALSE(PutBackAbsoluteLinks(destination_ + "/", links, mapping));
  EXPECT_NE(log.Text().find("gone/b"), std::string::npos) << log.Text();
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(destination_ + "/gone")));

  EXPECT_EQ(stdfs::read_symlink(destination_ + "/docs/a").string(), destination_ + "/keep");
  struct stat st {};
  ASSERT_EQ(::lstat((destination_ + "/docs/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 2002u);
  EXPECT_EQ(st.st_gid, 2003u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 5000);
  ASSERT_EQ(::lstat((destination_ + "/top").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 7u);
  EXPECT_EQ(st.st_gid, 2003u);
  ASSERT_EQ(::stat((destination_ + "/docs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);

  const base::Error err = PutBackAbsoluteLinks(
      destination_, {{"linked/c", destination_, 1001, 1001, {}}}, std::nullopt);
  EXPECT_TRUE(err);
  EXPECT_NE(err.Message().find("linked/c"), std::string::npos) << err.Message();
  EXPECT_TRUE(stdfs::is_empty(victim));
}

}  // namespace
}  // namespace agent::restoreenv::internal
