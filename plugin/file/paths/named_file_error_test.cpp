#include "plugin/file/paths/named_file_error.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/paths/path_error.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/errors/utf8.h"

namespace {

using error_testing::ChainCodes;

constexpr uint64_t kTestSite = 0x9A31;

Common::Error PosixError(int errno_value, const char* path) {
  errno = errno_value;
  return MakePosixError(TARVO_ERROR_SITE(kTestSite), kFileOpenError, nullptr, path);
}

// The first line, all a host may show, names the file and gives the deepest words of the cause:
// the system's, not the layers' above them; a chain without words gives its deepest code. An
// archive entry's name and words lead, before the code's own text; a scratch file's follow it.
TEST(NamedFileError, TheFirstLineNamesTheFileAndTheDeepestWords) {
  Common::Error layered = MakeFileError(TARVO_ERROR_SITE(kTestSite), kFileOperationError);
  SetErrorCause(layered, MakeFileError(TARVO_ERROR_SITE(kTestSite), kFileDiskFull));
  Common::Error wordless = InitError(TARVO_ERROR_SITE(kTestSite), 0x40005);
  SetErrorCause(wordless, InitError(TARVO_ERROR_SITE(kTestSite), 0x40003));
  // A host's refusal: its words on the open, none on the denial beneath.
  Common::Error refused =
      InitErrorWithMessage(TARVO_ERROR_SITE(kTestSite), kFileOpenError,
                           u"Cannot open the entry 'tarvo-writer.lock': it is a symbolic link.");
  SetErrorCause(refused, InitError(TARVO_ERROR_SITE(kTestSite), kFileAccessDenied));
  const struct {
    const char* label;
    NamedFile kind;
    std::string name;
    Common::Error cause;
    std::string line;
  } cases[] = {
      {"a failed system call", NamedFile::kScratchFile, "/tmp/x/m.sqlite",
       PosixError(ENOENT, "/tmp/x/m.sqlite"),
       "An invalid file has been detected. Scratch file '/tmp/x/m.sqlite': No such file or "
       "directory"},
      {"words below the layers'", NamedFile::kArchiveEntry, "metadata.sqlite", layered,
       "Archive entry 'metadata.sqlite': The disk is full. An invalid file has been detected."},
      {"no words", NamedFile::kArchiveEntry, "bunch_1.sqlite", wordless,
       "Archive entry 'bunch_1.sqlite': error 0x40003. An invalid file has been detected."},
      {"a name beyond ASCII", NamedFile::kArchiveEntry, "d\xC3\xA9j\xC3\xA0.sqlite",
       InitErrorWithMessage(TARVO_ERROR_SITE(kTestSite), kFileInvalidUsage, u"Cannot lock it."),
       "Archive entry 'd\xC3\xA9j\xC3\xA0.sqlite': Cannot lock it. An invalid file has been "
       "detected."},
      {"a link the host refuses", NamedFile::kArchiveEntry, "tarvo-writer.lock", refused,
       "Archive entry 'tarvo-writer.lock': Cannot open the entry 'tarvo-writer.lock': it is a "
       "symbolic link. An invalid file has been detected."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Common::Error error =
        NamedFileError(TARVO_ERROR_SITE_AT(kTestSite, "Open", 42), c.kind, c.name, c.cause);
    EXPECT_EQ(ConvertToUtf8(error.GetText()), c.line);
    std::vector<uint32_t> codes{kInvalidFileError};
    for (const uint32_t code : ChainCodes(c.cause)) codes.push_back(code);
    EXPECT_EQ(ChainCodes(error), codes);
    // The cause is the chain given, shared, not a copy that loses its parameters.
    EXPECT_EQ(error.GetRecord()->cause, c.cause.GetRecord());
    EXPECT_EQ(error.GetRecord()->line, 42);
    EXPECT_STREQ(error.GetRecord()->function, "Open");
  }
}

}  // namespace
