/*
 * Checks what callers of file objects rely on: the byte order of request codes, the fate of a
 * pending error when a request is not supported, and an empty slot after taking. The memory file
 * stands for objects that fall back on the inherited default, and the directory shows the opposite
 * rule, where the new error wins. The last cases move the memory file's position around and past
 * its end.
 */
#include "plugin/file/model/file_object.h"

#include <gtest/gtest.h>

#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/file_errors.h"

namespace {

constexpr uint64_t kTestSite = 0x1234;

TEST(RequestCode, LettersLieInReadingOrder) { EXPECT_EQ(MakeRequestCode("GSEC"), 0x43455347u); }

TEST(FileObjectDefaults, UnknownRequestOnAFileKeepsAPendingError) {
  const char bytes[] = "0123456789";
  buf_ifile<char> file(bytes, 10);
  // The bare code is enough of a record, since an unknown code is passed on without reading
  // further fields.
  uint32_t request = MakeRequestCode("ZZZZ");
  file.IOCTL(&request);
  EXPECT_EQ(file.GetError().GetCode(), kFileNotSupported);
  EXPECT_EQ(file.GetError().GetText(), u"The operation is not supported.");

  // Setting overwrites the not-supported error from above, so the next check can tell keeping from
  // replacing.
  SetFileObjectError(file, MakeFileError(TARVO_ERROR_SITE(kTestSite), kFileReadError));
  file.IOCTL(&request);
  EXPECT_EQ(file.GetError().GetCode(), kFileReadError);
}

TEST(FileObjectDefaults, UnknownRequestOnADirectoryReplacesAPendingError) {
  posix_dir directory("/tmp");
  SetFileObjectError(directory, MakeFileError(TARVO_ERROR_SITE(kTestSite), kFileReadError));
  uint32_t request = MakeRequestCode("ZZZZ");
  directory.IOCTL(&request);
  EXPECT_EQ(directory.GetError().GetCode(), kFileNotSupported);
}

TEST(FileObjectDefaults, TakeEmptiesTheSlot) {
  const char bytes[] = "x";
  buf_ifile<char> file(bytes, 1);
  EXPECT_FALSE(TakeFileObjectError(file).HasError());
  SetFileObjectError(file, MakeFileError(TARVO_ERROR_SITE(kTestSite), kFileReadError));
  EXPECT_EQ(TakeFileObjectError(file).GetCode(), kFileReadError);
  EXPECT_FALSE(file.HasError());
}

TEST(BufIFile, ReadsWithinItsBytesAndAcceptsAnyPosition) {
  const char bytes[] = "0123456789";
  buf_ifile<char> file(bytes, 10);
  file.Seek(3);
  EXPECT_EQ(file.GetSize(), 10u);  // the default keeps the position
  EXPECT_EQ(file.SeekRel(0), 3u);

  EXPECT_EQ(file.SeekEnd(-4), 6u);
  char buffer[100];
  // Starts at a value no read here can deliver, so an untouched count would show.
  uint32_t done = 99;
  file.Read(buffer, sizeof(buffer), &done);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(std::string(buffer, 4), "6789");
  file.Read(buffer, sizeof(buffer), &done);
  EXPECT_EQ(done, 0u);
  // Seeking past the end succeeds; only the read that follows shows it, with 0 bytes and no error.
  EXPECT_EQ(file.Seek(50), 50u);
  file.Read(buffer, sizeof(buffer), &done);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(file.HasError());
}

TEST(BufIFile, OwnedBufferIsFreedWithTheFile) {
  // Must come from new[], because the file releases it with delete[].
  auto* bytes = new unsigned char[3]{1, 2, 3};
  buf_ifile<unsigned char> file(bytes, 3, true);  // the sanitizer build reports a leak otherwise
  unsigned char buffer[3];
  uint32_t done = 0;
  file.Read(buffer, 3, &done);
  EXPECT_EQ(done, 3u);
}

}  // namespace
