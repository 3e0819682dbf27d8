// Device nodes and owners need root; each case is skipped when the system refuses it (EPERM).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "plugin/file/backup/testing/chunk_testing.h"
#include "plugin/file/local/file_name.h"
#include "plugin/file/local/posix_backup.h"
#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/testing/file_testing.h"

namespace {

using file_testing::TempDir;

// Restores each entry into a second directory under the same name and compares what lstat64
// reports for both.
TEST(PosixBackupAsRoot, DeviceNodesAndOwnersSurviveARoundTrip) {
  TempDir source;
  TempDir target;
  struct Case {
    const char* name;
    mode_t type;
    dev_t device;
  };
  const Case cases[] = {
      {"char", S_IFCHR, makedev(1, 3)}, {"block", S_IFBLK, makedev(7, 200)}, {"owned", S_IFREG, 0}};
  // The first node doubles as the probe for root. errno is read only after a failure, and a reason
  // other than EPERM does not skip the test.
  if (mknod((source / "char").c_str(), S_IFCHR | 0620, makedev(1, 3)) != 0 && errno == EPERM) {
    GTEST_SKIP() << "device nodes need root";
  }
  ASSERT_EQ(mknod((source / "block").c_str(), S_IFBLK | 0640, makedev(7, 200)), 0);
  file_testing::WriteFileBytes(source / "owned", "mine");
  // Neither id is likely to belong to the user running the test, so a restore that kept the owner
  // of a newly made file would show up below.
  ASSERT_EQ(chown((source / "owned").c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod((source / "owned").c_str(), 0751), 0);

  posix_dir from(source.path());
  posix_dir to(target.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_testing::MemoryChunkWriter writer;
    const std::u16string name = FileNameToUtf16(c.name);
    ASSERT_FALSE(file_testing::BackupEntry(from, name, writer).HasError());
    const Common::Error error = file_testing::RestoreEntry(to, name, writer.chunks);
    ASSERT_FALSE(error.HasError()) << std::hex << error.GetCode();
    struct stat64 original;
    struct stat64 restored;
    ASSERT_EQ(lstat64((source / c.name).c_str(), &original), 0);
    ASSERT_EQ(lstat64((target / c.name).c_str(), &restored), 0);
    // Compared with the source's own status and not with the literals above, because the umask may
    // have cleared bits in mknod. st_mode holds the type as well as the permissions.
    EXPECT_EQ(restored.st_mode, original.st_mode);
    EXPECT_EQ(restored.st_rdev, c.device);
    EXPECT_EQ(restored.st_uid, original.st_uid);
    EXPECT_EQ(restored.st_gid, original.st_gid);
  }
}

}  // namespace
