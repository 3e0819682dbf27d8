// Checks that need root: device nodes, owners, physical block mapping, and permission failures
// seen by an unprivileged child. Each skips cleanly where the system refuses the operation.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <memory>

#include "plugin/file/local/os_path.h"
#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/error.h"

namespace {

using file_testing::ChainCodes;
using file_testing::RunInChild;
using file_testing::TempDir;
using file_testing::WriteFileBytes;

// Serves as both user and group id. It is passed as a number, so no account of that name has to
// exist.
constexpr uid_t kNobody = 65534;

TEST(PosixDirAsRoot, CreatesDeviceNodes) {
  TempDir temp;
  posix_dir directory(temp.path());
  // On Linux, character device 1:3 is the null device. The node is only inspected through an
  // iterator, never opened.
  directory.CreateDeviceNode(u"null", kEntryCharDevice, 0666, 1, 3);
  // This must come before the assertion below, or a system that refuses the call would fail the
  // test instead of skipping it.
  if (directory.GetError().GetCode() == kFileAccessDenied) GTEST_SKIP() << "mknod refused";
  ASSERT_FALSE(directory.HasError());
  std::unique_ptr<i_dir::iterator> it(directory.GetIterator(u"null"));
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->GetType(), kEntryCharDevice);
  EXPECT_EQ(it->GetDeviceMajor(), 1u);
  EXPECT_EQ(it->GetDeviceMinor(), 3u);
}

TEST(PosixDirAsRoot, OwnerChangeOfALinkLeavesItsTarget) {
  TempDir temp;
  WriteFileBytes(temp / "target", "x");
  // The target is relative, so it resolves inside the temporary directory, next to the link.
  symlink("target", (temp / "link").c_str());
  posix_dir directory(temp.path());
  directory.SetUnixOwner(u"link", kNobody, kNobody);
  if (directory.GetError().GetCode() == kFileAccessDenied) GTEST_SKIP() << "lchown refused";
  ASSERT_FALSE(directory.HasError());
  struct stat link_status;
  struct stat target_status;
  ASSERT_EQ(lstat((temp / "link").c_str(), &link_status), 0);
  // `lstat` above reads the link itself, while `stat` follows links. An owner change that followed
  // the link would show here as 65534 instead of the id of the user who created the file.
  ASSERT_EQ(stat((temp / "target").c_str(), &target_status), 0);
  EXPECT_EQ(link_status.st_uid, kNobody);
  EXPECT_EQ(target_status.st_uid, getuid());
}

TEST(PosixFileAsRoot, SectorOfDataAndOfAHole) {
  TempDir temp;
  const std::string path = temp / "sparse";
  {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_EQ(pwrite(fd, std::string(8192, 'd').data(), 8192, 0), 8192);
    // Data covers bytes 0 to 8191 and then four bytes at 1 MiB. Everything between was never
    // written, which is what makes the file sparse.
    ASSERT_EQ(pwrite(fd, "tail", 4, 1 << 20), 4);
    // A file system may delay choosing physical blocks until data is flushed, so without this the
    // data could still have no sector to report.
    fsync(fd);
    close(fd);
  }
  posix_dir directory(temp.path());
  std::unique_ptr<rio_file> file(directory.OpenI(u"sparse", true));
  GetSectorRequest data{kRequestGetSector, 0, 0, 7, 7};
  file->IOCTL(&data);
  if (file->GetError().GetCode() == kFileNotSupported) GTEST_SKIP() << "no block mapping here";
  ASSERT_FALSE(file->HasError());
  // packed fields: copied, not bound to references
  EXPECT_NE(uint64_t{data.sector}, kNoPhysicalSector);
  EXPECT_GT(uint32_t{data.sectors_left}, 0u);
  EXPECT_EQ(uint32_t{data.reserved}, 0u);
  // The request is answered for the current file position. 524288 lies between 8192 and 1048576,
  // so it falls in the hole.
  file->Seek(512 * 1024);
  GetSectorRequest hole{kRequestGetSector, 0, 0, 0, 0};
  file->IOCTL(&hole);
  ASSERT_FALSE(file->HasError());
  EXPECT_EQ(uint64_t{hole.sector}, kNoPhysicalSector);
}

TEST(PermissionsAsNobody, DeniedAccessIsReportedAsSuch) {
  TempDir temp;
  const std::string locked = temp / "locked";
  mkdir(locked.c_str(), 0700);
  WriteFileBytes(locked + "/inside", "x");
  // Others may now pass through the parent, so the refusal comes from the 0700 directory and not
  // from the one above it.
  chmod(temp.path().c_str(), 0755);
  // Dropping privileges cannot be undone, so it happens in a child and the parent keeps its ids.
  // The result code names the failed check: 1 creation, 2 no exception, 3 wrong error chain, 4
  // wrong path, 77 skip.
  const int result = RunInChild([&] {
    // The group goes first: once the user id is given up, the process no longer has the right to
    // change its group.
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return 77;
    posix_dir directory(locked);
    std::unique_ptr<rio_file> created(directory.Create(u"new", false, nullptr));
    if (created != nullptr || directory.GetError().GetCode() != kFileAccessDenied) {
      return 1;
    }
    // Widens byte by byte, which is correct only while the temporary path is ASCII.
    const std::u16string path(locked.begin(), locked.end());
    try {
      FileExist(path + u"/inside");
      return 2;
    } catch (const Common::Error& error) {
      if (ChainCodes(error) !=
          std::vector<uint32_t>{kCannotStatFileError, kFileAccessDenied, kPosixErrorCode}) {
        return 3;
      }
      const ErrorRecord* record = error.GetRecord();
      if (std::u16string(record->operations->GetWideParameter(record, "path")) !=
          path + u"/inside") {
        return 4;
      }
    }
    return 0;
  });
  if (result == 77) GTEST_SKIP() << "cannot drop to an unprivileged user";
  EXPECT_EQ(result, 0);
}

}  // namespace
