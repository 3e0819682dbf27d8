/*
 * Runs directory creation, mount detection and tree removal against the real file system, each
 * test in a temporary directory of its own. The fixture supplies that directory and a file-system
 * handle, and Path turns short names into full ones. Outcomes are read back from disk, because a
 * returned success alone would not show which entry was changed.
 */
#include "agents/base/one_file_system.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "agents/base/testing/temp_dir.h"

namespace agent::base {
namespace {

namespace stdfs = std::filesystem;

class OneFileSystemTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }

  OsFileSystem fs_;
  testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are built in declaration
  // order.
  std::string dir_ = tmp_.path();
};

TEST_F(OneFileSystemTest, MakesAMissingDirectoryWithExactlyTheMode) {
  // This mask would cut a plain mkdir's 0750 to 0700, so reading back 0750 proves the mode is set
  // apart from creation.
  const mode_t old_mask = ::umask(077);
  auto created = MakeOrAcceptRootDir(fs_, Path("a/Velmora"), 0750);
  ::umask(old_mask);
  ASSERT_TRUE(created.ok()) << created.error().Message();
  EXPECT_TRUE(*created);
  EXPECT_EQ(fs_.Stat(Path("a/Velmora"))->Perm(), 0750u);

  // An existing one is accepted as it stands.
  ASSERT_FALSE(fs_.Chmod(Path("a/Velmora"), 0700));
  created = MakeOrAcceptRootDir(fs_, Path("a/Velmora"), 0750);
  ASSERT_TRUE(created.ok());
  EXPECT_FALSE(*created);
  EXPECT_EQ(fs_.Stat(Path("a/Velmora"))->Perm(), 0700u);
}

TEST_F(OneFileSystemTest, RefusesALinkAFileAndAUsersDirectoryWithoutTouchingThem) {
  // Handing a directory to uid 1001 takes root, as does owning the accepted ones.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own files";
  stdfs::create_directory(Path("target"));
  stdfs::permissions(Path("target"), stdfs::perms::owner_all);
  stdfs::create_directory_symlink(Path("target"), Path("link"));
  ASSERT_FALSE(WriteFile(fs_, Path("file"), "x", 0600));
  stdfs::create_directory(Path("user"));
  ASSERT_EQ(::chown(Path("user").c_str(), 1001, 1001), 0);
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"link", "it is a symbolic link"},
      {"file", "not a directory"},
      {"user", "owned by uid 1001, not by root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = MakeOrAcceptRootDir(fs_, Path(c.name), 0755);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().Message(), "refusing to use " + Path(c.name) + ": " + c.want);
  }
  // Had the link been followed and its target given the requested mode, this would read 0755.
  EXPECT_EQ(fs_.Stat(Path("target"))->Perm(), 0700u);
}

TEST_F(OneFileSystemTest, RemovalDeletesLinksNotWhatTheyPointAt) {
  stdfs::create_directories(Path("outside/keep"));
  stdfs::create_directories(Path("tree/a/b"));
  ASSERT_FALSE(WriteFile(fs_, Path("tree/a/b/f"), "data", 0600));
  // A removal that followed this link would delete outside/keep.
  stdfs::create_directory_symlink(Path("outside"), Path("tree/a/to-outside"));
  EXPECT_FALSE(RemoveAllOneFileSystem(Path("tree")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(Path("tree"))));
  EXPECT_TRUE(stdfs::exists(Path("outside/keep")));
  EXPECT_FALSE(RemoveAllOneFileSystem(Path("missing")));
}

TEST_F(OneFileSystemTest, ThePlainDirectoryIsNoMountPointButRootIs) {
  EXPECT_FALSE(*IsMountPoint(dir_));
  EXPECT_TRUE(*IsMountPoint("/proc"));
  EXPECT_TRUE(Is(IsMountPoint(Path("missing")).error(), kNotExist));
}

}  // namespace
}  // namespace agent::base
