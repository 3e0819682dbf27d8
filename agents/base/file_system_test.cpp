/*
 * Exercises OsFileSystem and the whole-file helpers on real files in a temporary directory made
 * for each test. An Error converts to true when it holds a failure, so ASSERT_FALSE on a call
 * returning Error means it succeeded, while for a Result success is ASSERT_TRUE.
 */
#include "agents/base/file_system.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace agent::base {
namespace {

class OsFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fs_test.XXXXXX";
    // If mkdtemp fails, dir_ stays empty and the test body is skipped; TearDown still runs, but
    // RemoveAll does nothing for an empty path.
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
  // The repeat checks that an existing directory is accepted.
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

// A tenant's file is read only when it is what it claims: a FIFO would hang the agent, a link
// could point at a file of root's, a device could flood it.
TEST_F(OsFileSystemTest, TenantFilesAreSmallRegularFilesOnly) {
  ASSERT_FALSE(WriteFile(fs_, dir_ + "/plain", "maildir\n", 0644));
  // 16 and 17 bytes sit on either side of the limit of 16 passed below.
  ASSERT_FALSE(WriteFile(fs_, dir_ + "/exact", std::string(16, 'x'), 0644));
  ASSERT_FALSE(WriteFile(fs_, dir_ + "/long", std::string(17, 'x'), 0644));
  ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::symlink((dir_ + "/plain").c_str(), (dir_ + "/link").c_str()), 0);
  struct Case {
    std::string name;
    std::string content;  // or the error after the path
  };
  const Case cases[] = {
      {"plain", "maildir\n"},
      {"exact", std::string(16, 'x')},
      {"long", " is longer than 16 bytes"},
      {"fifo", " is not a regular file"},
      {"link", " is a symbolic link"},
      {"/dev/zero", " is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.name.starts_with('/') ? c.name : dir_ + "/" + c.name;
    auto read = ReadTenantFile(fs_, path, 16);
    // A leading space marks the row as an expected error, whose text is the path plus content. A
    // row that expects a successful read therefore must not have content starting with a space.
    if (c.content.starts_with(' ')) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Message(), path + c.content);
    } else {
      ASSERT_TRUE(read) << read.error().Message();
      EXPECT_EQ(*read, c.content);
    }
  }
  EXPECT_TRUE(Is(ReadTenantFile(fs_, dir_ + "/missing", 16).error(), kNotExist));
}

TEST_F(OsFileSystemTest, MissingPathIsNotExist) {
  const Error err = fs_.Stat(dir_ + "/missing").error();
  EXPECT_TRUE(Is(err, kNotExist));
  EXPECT_EQ(err.Message(), "stat " + dir_ + "/missing: no such file or directory");
  // unlink and rmdir both fail with ENOENT here, so Remove reports it, whereas RemoveAll treats a
  // missing path as done.
  EXPECT_TRUE(Is(fs_.Remove(dir_ + "/missing"), kNotExist));
  EXPECT_FALSE(fs_.RemoveAll(dir_ + "/missing"));
}

TEST_F(OsFileSystemTest, RemoveAllDoesNotFollowLinks) {
  const std::string outside = dir_ + "/outside";
  ASSERT_FALSE(fs_.MkdirAll(outside, 0700));
  ASSERT_FALSE(WriteFile(fs_, outside + "/keep", "x", 0600));
  ASSERT_FALSE(fs_.MkdirAll(dir_ + "/tree/sub", 0700));
  // The link inside the tree must itself be unlinked; following it would delete keep.
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/tree/sub/link").c_str()), 0);
  ASSERT_FALSE(fs_.RemoveAll(dir_ + "/tree"));
  EXPECT_TRUE(Is(fs_.Lstat(dir_ + "/tree").error(), kNotExist));
  EXPECT_TRUE(fs_.Stat(outside + "/keep"));
}

TEST_F(OsFileSystemTest, CloseTwiceFails) {
  auto file = fs_.OpenFile(dir_ + "/f", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(file);
  EXPECT_FALSE((*file)->Close());
  // The second Close finds the descriptor already given up and returns EBADF.
  EXPECT_TRUE((*file)->Close());
}

}  // namespace
}  // namespace agent::base
