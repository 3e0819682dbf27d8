/*
 * Runs the copy, create, remove and flag helpers on real files and directories below a temporary
 * directory, mostly through `posix_dir`. Each test builds its files, makes the call, then checks
 * the returned error and what is left on disk. The two in-memory objects, a ten-byte source and a
 * target that takes only a few bytes per call, serve for the short write, which is hard to bring
 * about on a real disk.
 */
#include "plugin/file/operations/file_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/file_testing.h"

namespace {

using file_testing::ReadFileBytes;
using file_testing::TempDir;
using file_testing::WriteFileBytes;

// `lstat` does not follow links, so a symbolic link counts as present even when its target is
// gone.
bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// An output file that takes at most `limit` bytes per call.
class NarrowTarget : public o_file {
 public:
  explicit NarrowTarget(uint32_t limit) : limit_(limit) {}
  void Write(const void*, uint32_t size, uint32_t* done) override {
    *done = size < limit_ ? size : limit_;
  }

 private:
  uint32_t limit_;
};

// 200000 bytes make three full reads of 65536 and a short one of 3392, so the loop and its end are
// both exercised.
TEST(SimpleCopyFile, CopiesUntilAShortRead) {
  TempDir temp;
  const std::string content(200000, 'c');
  WriteFileBytes(temp / "source", content);
  WriteFileBytes(temp / "empty", "");
  posix_dir directory(temp.path());
  std::unique_ptr<rio_file> source(directory.OpenI(u"source", false));
  std::unique_ptr<rio_file> target(directory.Create(u"target", false, nullptr));
  uint64_t copied = 0;
  EXPECT_FALSE(SimpleCopyFile(source.get(), target.get(), copied, kCopyBufferBytes).HasError());
  EXPECT_EQ(copied, content.size());
  // The copy does not flush its target, so the object is destroyed before the file is read back.
  target.reset();
  EXPECT_EQ(ReadFileBytes(temp / "target"), content);

  std::unique_ptr<rio_file> empty(directory.OpenI(u"empty", false));
  std::unique_ptr<rio_file> empty_target(directory.Create(u"empty_target", false, nullptr));
  EXPECT_FALSE(SimpleCopyFile(empty.get(), empty_target.get(), copied, 16).HasError());
  // `copied` still holds 200000 from the first copy, so the 0 shows that it is set afresh and not
  // added to.
  EXPECT_EQ(copied, 0u);
}

TEST(SimpleCopyFile, ReportsMissingFilesAndShortWrites) {
  const char bytes[] = "0123456789";
  buf_ifile<char> source(bytes, 10);
  NarrowTarget target(4);
  EXPECT_EQ(SimpleCopyFile(nullptr, &target, 16).GetCode(), kFileReadError);
  EXPECT_EQ(SimpleCopyFile(&source, nullptr, 16).GetCode(), kFileWriteError);
  // The ten bytes arrive in one short read and are still offered to the target, which takes 4 of
  // them.
  const Common::Error error = SimpleCopyFile(&source, &target, 16);
  EXPECT_EQ(error.GetCode(), kFileDiskFull);
  EXPECT_STREQ(error.GetRecord()->function, "Write");
  EXPECT_EQ(error.GetRecord()->line, 41);
  EXPECT_FALSE(target.HasError());  // moved out into the result
}

TEST(CreateDirectoryWithParents, CreatesMissingAncestorsFirst) {
  TempDir temp;
  posix_dir deep(temp / "a/b/c");
  EXPECT_FALSE(CreateDirectoryWithParents(deep, nullptr).HasError());
  EXPECT_TRUE(Exists(temp / "a/b/c"));
  EXPECT_FALSE(CreateDirectoryWithParents(deep, nullptr).HasError());  // exists: nothing changes

  const access_rights rights{0, 0700};
  posix_dir with_rights(temp / "x/y");
  EXPECT_FALSE(CreateDirectoryWithParents(with_rights, &rights).HasError());
  struct stat status;
  ASSERT_EQ(stat((temp / "x/y").c_str(), &status), 0);
  // The mask strips the file type, which `st_mode` carries besides the permission bits.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST(CreateDirectoryWithParents, ReturnsTheFailureThatStoppedIt) {
  TempDir temp;
  WriteFileBytes(temp / "file", "x");
  // `file` is a regular file, so the failure already comes at the ancestor `file/a`, before `b` is
  // tried.
  posix_dir below_a_file(temp / "file/a/b");
  const Common::Error error = CreateDirectoryWithParents(below_a_file, nullptr);
  EXPECT_EQ(error.GetCode(), kFileCreateError);  // ENOTDIR
  EXPECT_FALSE(Exists(temp / "file/a"));
}

class RemoveDirectoryTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Parents stand before their children because `mkdir` creates one level only.
    for (const char* d : {"tree", "tree/sub", "tree/sub/deeper", "outside"}) {
      mkdir((temp_ / d).c_str(), 0755);
    }
    WriteFileBytes(temp_ / "tree/file", "1");
    WriteFileBytes(temp_ / "tree/sub/file", "2");
    // A dot file left behind would keep `deeper` from being removed, since only empty directories
    // can go.
    WriteFileBytes(temp_ / "tree/sub/deeper/.hidden", "3");
    WriteFileBytes(temp_ / "outside/precious", "keep");
    // Following this link would delete `outside/precious`, which the tests read back afterwards.
    symlink((temp_ / "outside").c_str(), (temp_ / "tree/sub/link").c_str());
    mkfifo((temp_ / "tree/fifo").c_str(), 0644);
  }
  TempDir temp_;
};

TEST_F(RemoveDirectoryTreeTest, RemovesLinksNotWhatTheyPointTo) {
  posix_dir tree(temp_ / "tree");
  EXPECT_FALSE(RemoveDirectoryTree(tree, false).HasError());
  EXPECT_FALSE(Exists(temp_ / "tree"));
  EXPECT_EQ(ReadFileBytes(temp_ / "outside/precious"), "keep");
}

TEST_F(RemoveDirectoryTreeTest, ContentOnlyKeepsAnEmptyRoot) {
  posix_dir tree(temp_ / "tree");
  EXPECT_FALSE(RemoveDirectoryTree(tree, true).HasError());
  ASSERT_TRUE(Exists(temp_ / "tree"));
  // On an emptied directory the new iterator stands at the end from the start.
  std::unique_ptr<i_dir::iterator> it(tree.GetIterator());
  EXPECT_EQ(it->GetError().GetCode(), kFileEndReached);
  EXPECT_EQ(ReadFileBytes(temp_ / "outside/precious"), "keep");
}

TEST_F(RemoveDirectoryTreeTest, MissingRootIsTheError) {
  posix_dir missing(temp_ / "missing");
  EXPECT_EQ(RemoveDirectoryTree(missing, false).GetCode(), kFileNotFound);
}

TEST(EntryFlags, InodeFlagsAndUnsupportedExtraFlags) {
  TempDir temp;
  WriteFileBytes(temp / "f", "x");
  posix_dir directory(temp.path());
  // A start value that is neither a likely answer nor 0 shows that the call writes `flags` on
  // success and on failure.
  uint32_t flags = 0xFFFFFFFF;
  const Common::Error inode = GetEntryInodeFlags(directory, u"f", flags);
  if (!inode.HasError()) {
    EXPECT_NE(flags, 0xFFFFFFFFu);
  } else {
    EXPECT_EQ(flags, 0u);  // a file system without inode flags
  }
  EXPECT_EQ(GetEntryInodeFlags(directory, u"missing", flags).GetCode(), kFileNotFound);

  uint32_t value = 7;
  EXPECT_EQ(GetEntryExtraFlags(directory, u"f", value).GetCode(), kFileNotSupported);
  EXPECT_EQ(value, 0u);
  EXPECT_EQ(SetEntryExtraFlags(directory, u"f", 1).GetCode(), kFileNotSupported);
  std::unique_ptr<rio_file> file(directory.OpenI(u"f", true));
  EXPECT_EQ(SetFileExtraFlags(*file, 1).GetCode(), kFileNotSupported);
  // The error went into the result, so the file's own slot is empty again.
  EXPECT_FALSE(file->HasError());
}

}  // namespace
