/*
 * Runs the directory and symlink helpers against the real file system, each test inside its own
 * temporary directory. The checks cover modes and owners, the wording of errors, and how link
 * chains end.
 */
#include "agents/core/files/file_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "agents/base/testing/temp_dir.h"

namespace agent::core {
namespace {

using base::testing::TempDir;

TEST(CreateIfMissing, ModeIsExactWhateverTheUmask) {
  TempDir dir;
  base::OsFileSystem fs;
  // This umask would cut 0755 to 0700. It is process-wide, so it is put back before the first
  // assertion that could leave the test early.
  const mode_t old_umask = ::umask(077);
  auto created = CreateIfMissing(fs, dir.Join("a/b/c"), 0755);
  ::umask(old_umask);
  ASSERT_TRUE(created.ok());
  EXPECT_TRUE(*created);
  EXPECT_EQ(fs.Stat(dir.Join("a/b/c"))->Perm(), 0755u);

  // 0711 differs from both the mode first created and the one requested next, so a stray Chmod by
  // the second call would show.
  ASSERT_FALSE(fs.Chmod(dir.Join("a/b/c"), 0711));
  created = CreateIfMissing(fs, dir.Join("a/b/c"), 0700);
  ASSERT_TRUE(created.ok());
  EXPECT_FALSE(*created);
  EXPECT_EQ(fs.Stat(dir.Join("a/b/c"))->Perm(), 0711u);  // an existing path is left alone
}

TEST(CreateIfMissing, FailureNamesTheCall) {
  TempDir dir;
  base::OsFileSystem fs;
  // A regular file as the parent makes the Stat of "file/sub" fail and then the creation too, even
  // for root.
  ASSERT_TRUE(dir.Write("file", "x"));
  auto created = CreateIfMissing(fs, dir.Join("file/sub"), 0700);
  ASSERT_FALSE(created.ok());
  // rfind from position 0 tests for a prefix, leaving the system's own error text open; the mode
  // prints in octal without a leading zero.
  EXPECT_EQ(
      created.error().Message().rfind("mkdirAll(" + dir.Join("file/sub") + ", 700) failed: ", 0),
      0u)
      << created.error().Message();
}

TEST(CreateIfMissingWithPermsAndOwner, OwnerOnlyForNewDirectories) {
  TempDir dir;
  base::OsFileSystem fs;
  // Giving a directory to another user needs privilege, so this test has to run as root or with
  // equivalent rights.
  ASSERT_FALSE(CreateIfMissingWithPermsAndOwner(fs, dir.Join("new"), 0750, Owner{65534, 65534}));
  EXPECT_EQ(fs.Stat(dir.Join("new"))->uid, 65534u);
  EXPECT_EQ(fs.Stat(dir.Join("new"))->gid, 65534u);

  ASSERT_FALSE(fs.Mkdir(dir.Join("old"), 0700));
  ASSERT_FALSE(CreateIfMissingWithPermsAndOwner(fs, dir.Join("old"), 0750, Owner{65534, 65534}));
  EXPECT_EQ(fs.Stat(dir.Join("old"))->uid, ::geteuid());
}

TEST(ResolveSymlink, FollowsChainsAndBoundsLoops) {
  TempDir dir;
  base::OsFileSystem fs;
  ASSERT_TRUE(dir.Write("target/file", "x"));
  ASSERT_EQ(::symlink("target", dir.Join("rel").c_str()), 0);                 // relative
  ASSERT_EQ(::symlink(dir.Join("rel").c_str(), dir.Join("abs").c_str()), 0);  // absolute
  // The two links point at each other, so only the hop limit ends the walk.
  ASSERT_EQ(::symlink("loop2", dir.Join("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", dir.Join("loop2").c_str()), 0);
  ASSERT_EQ(::symlink("missing", dir.Join("dangling").c_str()), 0);

  // Two hops: "abs" leads to "rel" by its full path, then "rel" to "target" beside it.
  EXPECT_EQ(*ResolveSymlink(fs, dir.Join("abs")), dir.Join("target"));
  EXPECT_EQ(*ResolveSymlink(fs, dir.Join("target/file")), dir.Join("target/file"));
  EXPECT_EQ(*ResolveSymlink(fs, dir.Join("nothing")), "");
  // The link itself is found, but its target is not, which gives the same result as a missing
  // path.
  EXPECT_EQ(*ResolveSymlink(fs, dir.Join("dangling")), "");
  auto loop = ResolveSymlink(fs, dir.Join("loop1"));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().Message(),
            "cannot resolve " + dir.Join("loop1") + ": more than 255 symbolic links");
}

}  // namespace
}  // namespace agent::core
