/*
 * Copies a file larger than the buffer from a middle position, then checks that a write error
 * reaches the caller.
 */
#include "agents/base/copy_contents.h"

#include <gtest/gtest.h>

#include "agents/base/testing/temp_dir.h"

namespace agent::base {
namespace {

TEST(CopyContents, CopiesTheRestAndStopsAtAFailedWrite) {
  testing::TempDir dir;
  OsFileSystem fs;
  // More than one buffer, and not a multiple of it.
  std::string data(150 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_FALSE(WriteFile(fs, dir / "from", data, 0600));
  auto from = fs.Open(dir / "from");
  ASSERT_TRUE(from);
  // Leaves 153602 bytes to copy, which takes at least three reads: two full buffers of 65536 and
  // 22530 more.
  ASSERT_TRUE((*from)->Seek(5, SEEK_SET));
  auto to = fs.OpenFile(dir / "to", O_WRONLY | O_CREAT, 0600);
  ASSERT_TRUE(to);
  ASSERT_FALSE(CopyContents(**from, **to));
  ASSERT_FALSE((*to)->Close());
  EXPECT_EQ(ReadFile(fs, dir / "to").value(), data.substr(5));

  // Rewinds, as at the end of the file the copy would succeed without trying a write.
  ASSERT_TRUE((*from)->Seek(0, SEEK_SET));
  auto read_only = fs.Open(dir / "to");
  ASSERT_TRUE(read_only);
  const Error err = CopyContents(**from, **read_only);
  const Errno* code = As<Errno>(err);
  ASSERT_NE(code, nullptr) << err.Message();
  EXPECT_EQ(code->code, EBADF);
}

}  // namespace
}  // namespace agent::base
