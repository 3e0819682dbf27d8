#include "agents/base/file_system.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace agent::base {
namespace {

class OsFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fs_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { ASSERT_FALSE(fs_.RemoveAll(dir_)); }

  OsFileSystem fs_;
  std::string dir_;
};

TEST_F(OsFileSystemTest, WriteReadAndModes) {
  const std::string path = dir_ + "/a/b/file";
  ASSERT_FALSE(fs_.MkdirAll(dir_ + "/a/b", 0770));
  ASSERT_FALSE(fs_.MkdirAll(dir_ + "/a/b", 0770));
  ASSERT_FALSE(WriteFile(fs_, path, "hello", 0600));
  auto text = ReadFile(fs_, path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "hello");
  auto info = fs_.Stat(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Perm(), 0600u);
  EXPECT_EQ(info->size, 5);
  EXPECT_EQ(info->name, "file");
}

TEST_F(OsFileSystemTest, MissingPathIsNotExist) {
  const Error err = fs_.Stat(dir_ + "/missing").error();
  EXPECT_TRUE(Is(err, kNotExist));
  EXPECT_EQ(err.Message(), "stat " + dir_ + "/missing: no such file or directory");
  EXPECT_TRUE(Is(fs_.Remove(dir_ + "/missing"), kNotExist));
  EXPECT_FALSE(fs_.RemoveAll(dir_ + "/missing"));
}

TEST_F(OsFileSystemTest, RemoveAllDoesNotFollowLinks) {
  const std::string outside = dir_ + "/outside";
  ASSERT_FALSE(fs_.MkdirAll(outside, 0700));
  ASSERT_FALSE(WriteFile(fs_, outside + "/keep", "x", 0600));
  ASSERT_FALSE(fs_.MkdirAll(dir_ + "/tree/sub", 0700));
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/tree/sub/link").c_str()), 0);
  ASSERT_FALSE(fs_.RemoveAll(dir_ + "/tree"));
  EXPECT_TRUE(Is(fs_.Lstat(dir_ + "/tree").error(), kNotExist));
  EXPECT_TRUE(fs_.Stat(outside + "/keep"));
}

TEST_F(OsFileSystemTest, CloseTwiceFails) {
  auto file = fs_.OpenFile(dir_ + "/f", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(file);
  EXPECT_FALSE((*file)->Close());
  EXPECT_TRUE((*file)->Close());
}

}  // namespace
}  // namespace agent::base
