/*
 * Checks the rooted file system against a real temporary directory. A second, unrestricted file
 * system looks at the same tree from outside, which shows where files really land and that refused
 * calls left outside files alone. An Error converts to true when it holds a failure, so
 * ASSERT_FALSE on a call means that it succeeded.
 */
#include "agents/base/base_path_file_system.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "agents/base/testing/temp_dir.h"

namespace agent::base {
namespace {

class BasePathFileSystemTest : public ::testing::Test {
 protected:
  // The base must exist before each test, as files are placed below it and siblings beside it.
  void SetUp() override { ASSERT_FALSE(os_.Mkdir(root_ + "/base", 0755)); }

  OsFileSystem os_;
  // Must be declared before root_, whose initializer reads its path.
  base::testing::TempDir tmp_;
  std::string root_ = tmp_.path();
};

TEST_F(BasePathFileSystemTest, PathsAreRootedAtTheBase) {
  // The trailing slash is deliberate: RealPath below must still give a path with single slashes.
  BasePathFileSystem fs(root_ + "/base/");
  EXPECT_EQ(fs.Name(), "BasePathFs");
  ASSERT_FALSE(fs.MkdirAll("/etc/app", 0750));
  ASSERT_FALSE(WriteFile(fs, "/etc/app/conf", "k=v", 0600));
  auto text = ReadFile(os_, root_ + "/base/etc/app/conf");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "k=v");

  auto same = ReadFile(fs, "etc/./app/../app/conf");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, "k=v");

  auto file = fs.Open("/etc/app/conf");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ((*file)->Name(), "/etc/app/conf");

  auto real = fs.RealPath("/etc/app/conf");
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(*real, root_ + "/base/etc/app/conf");

  auto entries = fs.ReadDir("/etc/app");
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "conf");
  EXPECT_EQ((*entries)[0].Perm(), 0600u);

  ASSERT_FALSE(fs.Rename("/etc/app/conf", "/conf2"));
  EXPECT_TRUE(os_.Stat(root_ + "/base/conf2").ok());
  EXPECT_FALSE(fs.RemoveAll("/etc"));
  EXPECT_TRUE(Is(os_.Stat(root_ + "/base/etc").error(), kNotExist));
}

TEST_F(BasePathFileSystemTest, PathsOutsideTheBaseAreRefused) {
  ASSERT_FALSE(WriteFile(os_, root_ + "/secret", "s", 0600));
  // Shares the text prefix "base" with the base directory, so a plain prefix comparison would
  // wrongly admit "../baseline".
  ASSERT_FALSE(os_.Mkdir(root_ + "/baseline", 0755));
  BasePathFileSystem fs(root_ + "/base");
  // Each one ends outside after cleaning; "a/../../secret" goes into a, back to the base, then up
  // to the root's secret.
  const std::string escapes[] = {"../secret", "/../secret", "a/../../secret", "../baseline",
                                 "../base/../secret"};
  for (const auto& path : escapes) {
    SCOPED_TRACE(path);
    auto opened = fs.Open(path);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(Is(opened.error(), kNotExist));
    EXPECT_EQ(opened.error().Message(), "open " + path + ": file does not exist");
    EXPECT_TRUE(Is(fs.Stat(path).error(), kNotExist));
    EXPECT_TRUE(Is(fs.MkdirAll(path + "/x", 0700), kNotExist));
    EXPECT_TRUE(Is(fs.RemoveAll(path), kNotExist));
    // Only the destination is outside here, and "/inside" need not exist because the refusal comes
    // before the source is called.
    EXPECT_TRUE(Is(fs.Rename("/inside", path), kNotExist));
  }
  EXPECT_TRUE(os_.Stat(root_ + "/secret").ok());
  // Climbing and coming back in stays inside.
  EXPECT_TRUE(fs.RealPath("../base/x").ok());
  // The parent of the base is itself outside, being shorter than the base.
  EXPECT_TRUE(Is(fs.RealPath("..").error(), kNotExist));
}

}  // namespace
}  // namespace agent::base
