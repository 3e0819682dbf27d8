/*
 * Checks directory objects against a real Linux file system: a call goes through posix_dir, and
 * where it changes the disk, stat or ReadFileBytes looks at the result without the class under
 * test. Cases that only concern paths use directories that need not exist, because building a
 * directory object or opening a child does not look at the disk. A failed call leaves its error in
 * the object it was made on. Such an error does not block the next directory call, so one object
 * can go through several failures, provided the error is looked at before another call replaces
 * it.
 */
#include "plugin/file/local/posix_dir.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <memory>

#include "plugin/file/local/posix_file.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/error.h"

namespace {

using file_testing::ChainCodes;
using file_testing::ReadFileBytes;
using file_testing::TempDir;
using file_testing::WriteFileBytes;

// Both casts are unchecked, so `directory` must be a non-null posix_dir; another i_dir would be
// read as the wrong type.
std::string PathOf(i_dir* directory) {
  return static_cast<posix_dir*>(static_cast<rio_dir*>(directory))->GetNarrowPath();
}

// Names are resolved as text, without asking the disk: under "/a/b", "../x" drops "b" and gives
// "/a/x". An absolute name replaces the directory, ".." at the root stays at the root, and an
// empty name means the directory itself.
TEST(PosixDir, EntryPathsAreNormalised) {
  const struct {
    const char* directory;
    const char16_t* name;
    const char* expected;
  } kCases[] = {
      {"/a/b", u"../x", "/a/x"},    {"/a/b", u"/etc", "/etc"}, {"/a/b", u"c//d///e", "/a/b/c/d/e"},
      {"/a/b", u"./c/.", "/a/b/c"}, {"/a", u"../../..", "/"},  {"/", u"x", "/x"},
      {"/a/b", u".", "/a/b"},       {"/a/b", u"", "/a/b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    posix_dir directory(c.directory);
    std::unique_ptr<rio_dir> child(directory.OpenDir(c.name));
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(PathOf(child.get()), c.expected);
  }
}

// 0xD800 without its second half has no form in the file-name encoding. If the failed conversion
// were taken for an empty name, the path would become the directory itself, and RemoveDir would
// delete it.
TEST(PosixDir, NameOutsideTheEncodingIsRefusedNotTakenAsTheDirectory) {
  TempDir temp;
  posix_dir directory(temp.path());
  const char16_t lone_surrogate[] = {u'a', 0xD800, 0};
  directory.RemoveDir(lone_surrogate);
  EXPECT_EQ(directory.GetError().GetCode(), kFileOpenError);
  struct stat status;
  // The directory is empty, so a removal aimed at it would have succeeded and this stat would
  // fail.
  EXPECT_EQ(stat(temp.path().c_str(), &status), 0);
}

TEST(PosixDir, MissingDirectoriesShowOnUse) {
  TempDir temp;
  posix_dir directory(temp.path());
  // OpenDir answers an object even for a missing entry; the error shows only when that object is
  // used, and then in its own slot.
  std::unique_ptr<rio_dir> missing(directory.OpenDir(u"missing"));
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->GetIterator(), nullptr);
  EXPECT_EQ(missing->GetError().GetCode(), kFileNotFound);

  // Asked by name, the parent does the opening, so the error lands in the parent's slot instead.
  EXPECT_EQ(directory.GetIterator(u"absent"), nullptr);
  EXPECT_EQ(directory.GetError().GetCode(), kFileNotFound);

  // An empty directory is no failure of the directory: the iterator exists and carries the end
  // mark in its own slot. The success also clears what the "absent" call left behind.
  std::unique_ptr<i_dir::iterator> empty(directory.GetIterator());
  ASSERT_NE(empty, nullptr);
  EXPECT_FALSE(directory.HasError());
  EXPECT_EQ(empty->GetError().GetCode(), kFileEndReached);
}

TEST(PosixDir, CreateReportsMappedAndUnmappedFailures) {
  TempDir temp;
  WriteFileBytes(temp / "plain", "x");
  posix_dir directory(temp.path());
  // ENOTDIR has no code of its own: the open error becomes the cause of a creation error.
  EXPECT_EQ(directory.Create(u"plain/x", false, nullptr), nullptr);
  // The codes run from the outermost error to its last cause, which holds the errno value.
  EXPECT_EQ(ChainCodes(directory.GetError()),
            (std::vector<uint32_t>{kFileCreateError, kFileOpenError, kPosixErrorCode}));
  // A missing parent does have a code of its own, so kFileNotFound comes first, without a creation
  // error around it.
  EXPECT_EQ(directory.Create(u"nodir/x", false, nullptr), nullptr);
  EXPECT_EQ(directory.GetError().GetCode(), kFileNotFound);

  const access_rights rights{0, 0600};
  std::unique_ptr<rio_file> file(directory.Create(u"new", true, &rights));
  ASSERT_NE(file, nullptr);
  struct stat status;
  ASSERT_EQ(stat((temp / "new").c_str(), &status), 0);
  // The mask removes the file-type bits. 0600 grants nothing to group or others, so a usual umask
  // such as 022 does not alter it.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

// Opening without sharing delays the truncation until the lock is held, while a shared open leaves
// it to open(2), so both ways need a check. Without the truncation, three bytes written over "old
// content" would read back as "new content".
TEST(PosixDir, CreateEmptiesAnExistingFileInBothModes) {
  TempDir temp;
  posix_dir directory(temp.path());
  for (const bool shared : {false, true}) {
    WriteFileBytes(temp / "existing", "old content");
    std::unique_ptr<rio_file> file(directory.Create(u"existing", shared, nullptr));
    ASSERT_NE(file, nullptr) << "shared " << shared;
    uint32_t done = 0;
    file->Write("new", 3, &done);
    file.reset();
    EXPECT_EQ(ReadFileBytes(temp / "existing"), "new") << "shared " << shared;
  }
}

// The steps build on one another: "f" becomes "d/g", which then gets a hard link "h" and a
// symbolic link "s", and "d" can go only after "g" has gone.
TEST(PosixDir, ChangesEntries) {
  TempDir temp;
  posix_dir directory(temp.path());
  directory.CreateDir(u"d", nullptr);
  ASSERT_FALSE(directory.HasError());
  directory.CreateDir(u"d", nullptr);
  EXPECT_EQ(directory.GetError().GetCode(), kFileAlreadyExists);
  WriteFileBytes(temp / "f", "content");
  directory.Rename(u"f", u"d/g");
  ASSERT_FALSE(directory.HasError());
  EXPECT_EQ(ReadFileBytes(temp / "d/g"), "content");
  // A failed rename has two paths to report; the target is stored as "path2", already resolved
  // against the directory.
  directory.Rename(u"missing", u"x");
  EXPECT_STREQ(file_testing::AnsiParameter(directory.GetError(), "path2"), (temp / "x").c_str());
  // The new name comes first, the existing entry second.
  directory.CreateHardLink(u"h", u"d/g");
  directory.CreateSymLink(u"s", u"d/g");
  ASSERT_FALSE(directory.HasError());
  EXPECT_EQ(ReadFileBytes(temp / "h"), "content");
  EXPECT_EQ(ReadFileBytes(temp / "s"), "content");

  directory.SetUnixPermissions(u"s", 0600);  // a link is refused; its target stays
  EXPECT_EQ(directory.GetError().GetCode(), kFileNotSupported);
  struct stat status;
  ASSERT_EQ(stat((temp / "d/g").c_str(), &status), 0);
  // This relies on WriteFileBytes having created the file with a mode other than 0600; otherwise a
  // change made through the link would go unseen.
  EXPECT_NE(status.st_mode & 0777, 0600u);
  directory.SetUnixPermissions(u"d/g", 0600);
  ASSERT_EQ(stat((temp / "d/g").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  directory.SetAccessRights(u"h", nullptr);
  EXPECT_EQ(directory.GetError().GetCode(), kFileInvalidUsage);

  directory.CreateDeviceNode(u"node", 5, 0644, 0, 0);
  EXPECT_EQ(directory.GetError().GetCode(), kFileCreateError);
  // The refusal must come before anything is created, so no entry may be left behind.
  EXPECT_NE(stat((temp / "node").c_str(), &status), 0);
  // The mode carries the regular-file type on purpose: the entry type has to win over the type
  // bits in the mode.
  directory.CreateDeviceNode(u"fifo", kEntryFifo, S_IFREG | 0640, 0, 0);
  ASSERT_FALSE(directory.HasError());
  ASSERT_EQ(stat((temp / "fifo").c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));

  directory.Remove(u"h");
  directory.RemoveDir(u"d");
  EXPECT_EQ(directory.GetError().GetCode(), kFileDeleteError);  // not empty
  directory.Remove(u"d/g");
  directory.RemoveDir(u"d");
  EXPECT_FALSE(directory.HasError());
}

// The answer is 0 for the same path, 1 when the other directory lies below this one and 2
// otherwise, which includes the parent. "/a" is a textual prefix of "/ab" but not its ancestor, so
// whole path components must be compared.
TEST(PosixDir, ComparesDirectoriesByPath) {
  const struct {
    const char* directory;
    const char* other;
    int expected;
  } kCases[] = {{"/a", "/ab", 2}, {"/a", "/a/b", 1}, {"/", "/x", 1},
                {"/a", "/a", 0},  {"/a/b", "/a", 2}, {"", "x", 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.directory) + " vs " + c.other);
    posix_dir directory(c.directory);
    posix_dir other(c.other);
    EXPECT_EQ(directory.CompareDir(&other), c.expected);
  }
  posix_dir directory("/a");
  EXPECT_EQ(directory.CompareDir(&directory), 0);
  EXPECT_EQ(directory.CompareDir(nullptr), 2);
}

// OpenParentDir moves the caller's pointer on to the last component, so the parent and the
// remaining name can be used together. A name without a slash leaves the pointer alone and answers
// the directory itself.
TEST(PosixDir, OpensParentsAndSpecialDirectories) {
  posix_dir directory("/base");
  const char16_t* path = u"x/y/leaf";
  std::unique_ptr<rio_dir> parent(directory.OpenParentDir(path));
  EXPECT_EQ(PathOf(parent.get()), "/base/x/y");
  EXPECT_EQ(std::u16string(path), u"leaf");
  const char16_t* single = u"leaf";
  parent.reset(directory.OpenParentDir(single));
  EXPECT_EQ(PathOf(parent.get()), "/base");
  EXPECT_EQ(std::u16string(single), u"leaf");

  std::unique_ptr<rio_dir> special(directory.OpenSpecialDir(149));
  EXPECT_EQ(PathOf(special.get()), "/tmp");
  special.reset(directory.OpenSpecialDir(156));
  EXPECT_EQ(PathOf(special.get()), "/var/log");
  // The value is copied because setenv may invalidate the pointer getenv returned, and put back
  // below because the environment belongs to the whole process.
  const std::string saved_home = getenv("HOME") != nullptr ? getenv("HOME") : "";
  // A relative home is refused, not resolved against the working directory.
  setenv("HOME", "relative/home", 1);
  EXPECT_EQ(directory.OpenSpecialDir(144), nullptr);
  EXPECT_EQ(directory.GetError().GetCode(), kFileOpenError);
  setenv("HOME", "/home/someone", 1);
  special.reset(directory.OpenSpecialDir(145));
  EXPECT_EQ(PathOf(special.get()), "/home/someone");
  setenv("HOME", saved_home.c_str(), 1);
  EXPECT_EQ(directory.OpenSpecialDir(7), nullptr);
  EXPECT_EQ(directory.GetError().GetCode(), kFileNotSupported);
  // GetPath ends in a slash, unlike GetNarrowPath; the special directories opened above left this
  // object's path unchanged.
  EXPECT_EQ(std::u16string(directory.GetPath()), u"/base/");
}

// Only "a" exists, so the lookup has to climb from "a/b/c" past "b" to find a device. The path in
// the answer still names the directory asked about, not the ancestor.
TEST(PosixDir, DeviceOfTheNearestExistingAncestor) {
  TempDir temp;
  mkdir((temp / "a").c_str(), 0755);
  posix_dir directory(temp / "a/b/c");
  GetDeviceRequest request{kRequestGetDevice, 0, 0, nullptr, 0, 0};
  directory.IOCTL(&request);
  ASSERT_FALSE(directory.HasError());
  struct stat status;
  ASSERT_EQ(stat((temp / "a").c_str(), &status), 0);
  EXPECT_EQ(request.major, major(status.st_dev));
  EXPECT_EQ(request.minor, minor(status.st_dev));
  EXPECT_EQ(std::u16string(request.path), directory.GetPath());
}

// An unknown number gives an empty string, not null. ext3 and ext4 share 0xEF53 with ext2 and
// therefore get its name.
TEST(PosixDir, FileSystemNames) {
  const struct {
    uint32_t magic;
    const char* name;
  } kCases[] = {{0xEF53, "ext2"},     {0x137D, "ext2"},    {0x9123683E, "btrfs"},
                {0x1021994, "tmpfs"}, {0x58465342, "xfs"}, {0x958458F6, "hugetlbfs"},
                {0x12345678, ""}};
  for (const auto& c : kCases) {
    EXPECT_STREQ(GetFileSystemName(c.magic), c.name) << c.magic;
  }

  TempDir temp;
  struct statfs status;
  ASSERT_EQ(statfs(temp.path().c_str(), &status), 0);
  std::u16string expected;
  // The expected name comes from the file system the test runs on. The cast brings f_type, which
  // is signed, to the unsigned form of the table, as needed for values with the top bit set such
  // as 0x9123683E.
  for (const char* c = GetFileSystemName(static_cast<uint32_t>(status.f_type)); *c != 0; ++c) {
    expected.push_back(static_cast<char16_t>(toupper(*c)));
  }
  posix_dir directory(temp.path());
  // The question mark shows whether the request wrote a name at all, even where the expected name
  // is empty.
  FileSystemNameRequest request{kRequestFileSystemName, {u'?'}};
  directory.IOCTL(&request);
  ASSERT_FALSE(directory.HasError());
  EXPECT_EQ(std::u16string(request.name), expected);
  // `expected` was computed with the function under test, so a fixed text is checked where the
  // host allows it.
  if (status.f_type == 0xEF53) {
    EXPECT_EQ(std::u16string(request.name), u"EXT2");
  }
}

TEST(PosixDir, EntryTimesBefore1970AndAfter2038) {
  TempDir temp;
  WriteFileBytes(temp / "f", "x");
  posix_dir directory(temp.path());
  for (int64_t milliseconds : {-2500LL, 4102444800500LL}) {
    SCOPED_TRACE(milliseconds);
    EntryTimesRequest times{kRequestSetEntryTimes, u"f", milliseconds, 0, milliseconds};
    directory.IOCTL(&times);
    ASSERT_FALSE(directory.HasError());
    struct stat64 status;
    ASSERT_EQ(stat64((temp / "f").c_str(), &status), 0);
    // -2500 ms is stored as -3 s plus 500000000 ns, and -3000 + 500 gives -2500 again. The second
    // value is 4102444800 s, beyond a signed 32-bit count.
    EXPECT_EQ(status.st_mtim.tv_sec * 1000 + status.st_mtim.tv_nsec / 1000000, milliseconds);
  }
  // The link leads to an existing file, so the refusal is due to the link itself and not to a
  // missing target.
  symlink("f", (temp / "link").c_str());
  EntryTimesRequest on_link{kRequestSetEntryTimes, u"link", 0, 0, 0};
  directory.IOCTL(&on_link);
  EXPECT_EQ(directory.GetError().GetCode(), kFileNotSupported);
}

TEST(PosixDir, DriveSizeAndCurrentDirectory) {
  posix_dir directory("/tmp");
  uint64_t total = 0, free = 0, available = 0;
  directory.GetDriveSize(&total, &free, &available);
  ASSERT_FALSE(directory.HasError());
  EXPECT_GT(total, 0u);
  EXPECT_LE(available, total);
  posix_dir missing("/no/such/place");
  missing.GetDriveSize(&total, &free, &available);
  EXPECT_EQ(missing.GetError().GetCode(), kFileNotFound);
  // `total` was above zero after the first call, so zero here proves that the failing call cleared
  // it.
  EXPECT_EQ(total, 0u);

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  std::unique_ptr<posix_dir> current(OpenCurrentDirectory());
  EXPECT_EQ(current->GetNarrowPath(), cwd);
}

}  // namespace
