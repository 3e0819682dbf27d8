/*
 * Creates directories on the real file system below a temporary one and checks both success and
 * the error chains, then checks the strict UTF-8 conversions on their own.
 */
#include "plugin/file/operations/create_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/file/paths/strict_utf8.h"
#include "plugin/foundation/errors/error.h"

namespace {

using file_testing::ChainCodes;
using file_testing::TempDir;
using file_testing::Thrown;
using file_testing::WriteFileBytes;

TEST(CreateDirectoryRecursively, CreatesMissingLevelsAndAcceptsExistingOnes) {
  TempDir temp;
  posix_dir directory(temp.path());
  std::unique_ptr<rio_dir> created = CreateDirectoryRecursively(directory, u"a/b/c");
  struct stat status;
  EXPECT_EQ(stat((temp / "a/b/c").c_str(), &status), 0);
  // The second call must succeed on the existing path and give an object that compares equal to
  // the first.
  std::unique_ptr<rio_dir> again = CreateDirectoryRecursively(directory, u"a/b/c");
  EXPECT_EQ(again->CompareDir(created.get()), 0);
}

TEST(CreateDirectoryRecursively, ReportsWhatCouldNotBeCreated) {
  TempDir temp;
  WriteFileBytes(temp / "file", "x");
  posix_dir directory(temp.path());
  // A plain file stands where the parent directory should be. CreateDirectoryRecursively adds the
  // outer create error; the inner one, with its POSIX cause, came from CreateDirectoryWithParents.
  EXPECT_EQ(ChainCodes(Thrown([&] { CreateDirectoryRecursively(directory, u"file/x"); })),
            (std::vector<uint32_t>{kFileCreateError, kFileCreateError, kPosixErrorCode}));
  // An unpaired surrogate has no UTF-8 form, so this fails at opening and not at creation.
  const char16_t lone_surrogate[] = {0xD800, 0};
  EXPECT_EQ(Thrown([&] { CreateDirectoryRecursively(directory, lone_surrogate); }).GetCode(),
            kInvalidFileError);
}

TEST(StrictUtf8, ConvertsBothWays) {
  // The emoji is a surrogate pair in UTF-16 and four bytes in UTF-8. The expected literal is split
  // because the letter b would otherwise be read as part of the hex escape.
  EXPECT_EQ(StrictUtf8::ConvertToUtf8(u"a\U0001F600b"),
            "a\xF0\x9F\x98\x80"
            "b");
  // Conversion to UTF-8 stops at the first zero unit, whereas the other direction keeps it: four
  // bytes become three units.
  EXPECT_EQ(StrictUtf8::ConvertToUtf8(std::u16string(u"ab\0cd", 5)), "ab");
  EXPECT_EQ(StrictUtf8::ConvertFromUtf8(std::string("a\0\xC3\xA9", 4)), std::u16string(u"a\0é", 3));
  // A stray continuation byte, a cut-off sequence and two overlong forms of zero.
  for (const char* bad : {"\x80", "a\xC3", "\xC0\x80", "\xE0\x80\x80"}) {
    SCOPED_TRACE(bad);
    const Common::Error error = Thrown([&] { StrictUtf8::ConvertFromUtf8(bad); });
    EXPECT_EQ(error.GetCode(), kUtf8ToUcs2Error);
    EXPECT_EQ(error.GetText(), u"Failed to convert the string from UTF8 to UCS2.");
  }
}

}  // namespace
