/*
 * Checks the errors built for paths: which code and text an errno leads to, what the cause beneath
 * holds, and how the paths are read back as parameters. Parameters are read through the record's
 * own operations, as narrow text for the system call errors and as UTF-16 for MakePathError.
 */
#include "plugin/file/paths/path_error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/error_record_kinds.h"

namespace {

using file_testing::AnsiParameter;
using file_testing::ChainCodes;

constexpr uint64_t kTestSite = 0x5678;

// Runs the errno values of the mapping, then values that must leave the given code alone: EAGAIN
// on a lock and ENOTDIR on an open.
TEST(MakePosixError, MapsErrnoToFileCodes) {
  const struct {
    int errno_value;
    uint32_t given;
    uint32_t expected;
  } kCases[] = {
      {EPERM, kFileOpenError, kFileAccessDenied},
      {EACCES, kFileOpenError, kFileAccessDenied},
      {ETXTBSY, kFileOpenError, kFileAccessDenied},
      {EACCES, kFileLockFailed, kFileLockFailed},  // a failed lock stays a failed lock
      {EAGAIN, kFileLockFailed, kFileLockFailed},
      {ENOENT, kFileOpenError, kFileNotFound},
      {ENOMEM, kFileReadError, kFileNoMemory},
      {EBUSY, kFileOpenError, kFileDriveNotReady},
      {ENODEV, kFileOpenError, kFileDriveNotReady},
      {ENOMEDIUM, kFileOpenError, kFileDriveNotReady},
      {EEXIST, kFileCreateError, kFileAlreadyExists},
      {ENOSPC, kFileWriteError, kFileDiskFull},
      {EROFS, kFileWriteError, kFileReadOnly},
      {EOPNOTSUPP, kFileReadError, kFileNotSupported},
      {ENOTDIR, kFileOpenError, kFileOpenError},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.errno_value);
    // Set right before the call, because MakePosixError reads errno on entry and other library
    // calls could change it.
    errno = c.errno_value;
    const Common::Error error =
        MakePosixError(TARVO_ERROR_SITE(kTestSite), c.given, FileErrorText(c.given), "/p");
    // Exactly two records are expected: the file code on top and the POSIX cause beneath it.
    EXPECT_EQ(ChainCodes(error), (std::vector<uint32_t>{c.expected, kPosixErrorCode}));
    EXPECT_EQ(error.GetText(), std::u16string(FileErrorText(c.expected)));
    const ErrorRecord* posix = error.GetRecord()->cause;
    // The cause keeps the raw errno, so EPERM and EACCES can still be told apart although both
    // give kFileAccessDenied.
    EXPECT_EQ(posix->operations->GetNumberParameter(posix, "code"),
              static_cast<uint64_t>(c.errno_value));
  }
}

TEST(MakePosixError, CarriesItsPathsAsParameters) {
  // ENOENT is mapped, so the null message below gives way to the text of kFileNotFound.
  errno = ENOENT;
  const Common::Error one =
      MakePosixError(TARVO_ERROR_SITE(kTestSite), kFileOpenError, nullptr, "/a");
  EXPECT_STREQ(AnsiParameter(one, "path"), "/a");
  EXPECT_STREQ(one.GetRecord()->operations->GetParameterNames(one.GetRecord()), "path,$module");

  // EXDEV has no mapping, so kFileRenameError stands and the record is built with the null
  // message.
  errno = EXDEV;
  const Common::Error two =
      MakePosixError(TARVO_ERROR_SITE(kTestSite), kFileRenameError, nullptr, "/a", "/b");
  EXPECT_STREQ(AnsiParameter(two, "path1"), "/a");
  EXPECT_STREQ(AnsiParameter(two, "path2"), "/b");
  EXPECT_STREQ(AnsiParameter(two, "$module"), kModuleName);
  // A name the record does not know answers null, not an empty string.
  EXPECT_EQ(AnsiParameter(two, "other"), nullptr);
  EXPECT_STREQ(two.GetRecord()->operations->GetParameterNames(two.GetRecord()),
               "path1,path2,$module");

  // A copy of the record (as a shared head is cloned) keeps its paths.
  Common::Error copy = two;
  SetErrorCause(copy, InitError(TARVO_ERROR_SITE(kTestSite), 7));
  EXPECT_STREQ(AnsiParameter(copy, "path2"), "/b");
  // The original is read as well: giving the copy a cause must not disturb the record it was
  // copied from.
  EXPECT_STREQ(AnsiParameter(two, "path2"), "/b");
}

TEST(MakePathError, CarriesAWidePath) {
  const Common::Error error = MakePathError(TARVO_ERROR_SITE(kTestSite), kCannotStatFileError,
                                            u"Cannot stat file.", u"/x/y");
  const ErrorRecord* record = error.GetRecord();
  EXPECT_EQ(std::u16string(record->operations->GetWideParameter(record, "path")), u"/x/y");
  EXPECT_EQ(error.GetText(), u"Cannot stat file.");
}

}  // namespace
