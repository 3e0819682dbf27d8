/*
 * Tests how pending errors become exceptions and how a path is split into directory and name.
 * Error chains are compared as lists of codes, outermost first, and most tests also check that the
 * object's slot is empty afterwards, since a leftover error would spoil its next use.
 */
#include "plugin/file/local/os_path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/file/operations/file_open.h"
#include "plugin/foundation/errors/error.h"

namespace {

using file_testing::ChainCodes;
using file_testing::TempDir;
using file_testing::Thrown;
using file_testing::Wide;
using file_testing::WriteFileBytes;

constexpr uint64_t kPathCallerSite = 0xABCDEF;

// The narrow path belongs to `posix_dir` and not to the `i_dir` interface, hence the cast.
std::string PathOf(const std::unique_ptr<i_dir>& directory) {
  return dynamic_cast<posix_dir*>(directory.get())->GetNarrowPath();
}

TEST(FileExist, TellsExistingFromMissing) {
  TempDir temp;
  WriteFileBytes(temp / "file", "x");
  EXPECT_TRUE(FileExist(Wide(temp / "file")));
  EXPECT_TRUE(FileExist(Wide(temp.path())));
  EXPECT_FALSE(FileExist(Wide(temp / "missing")));
  // Here the directory is missing as well as the leaf, which must still give false and not an
  // exception.
  EXPECT_FALSE(FileExist(Wide(temp / "missing/deeper")));
}

TEST(GetExecutablePath, NamesTheTestProgram) {
  char buffer[4096];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer));
  ASSERT_GT(length, 0);
  EXPECT_EQ(GetExecutablePath(), Wide(std::string(buffer, length)));
}

TEST(ThrowFileObjectError, WrapsAPendingError) {
  posix_dir directory("/tmp");
  ThrowFileObjectError(TARVO_ERROR_SITE(kPathCallerSite), directory);  // empty: returns
  SetFileObjectError(directory, MakeFileError(Common::LineTag{}, kFileNotFound));
  const Common::Error error =
      Thrown([&] { ThrowFileObjectError(TARVO_ERROR_SITE(kPathCallerSite), directory); });
  EXPECT_EQ(ChainCodes(error), (std::vector<uint32_t>{kInvalidFileObjectError, kFileNotFound}));
  EXPECT_EQ(error.GetText(), u"Invalid file object.");
  // Throwing took the error out of the slot, so the directory can be used again.
  EXPECT_FALSE(directory.HasError());
}

TEST(TakeAndThrowFileError, ThrowsTheCalledObjectsOwnError) {
  TempDir temp;
  posix_dir directory(temp.path());
  std::unique_ptr<i_dir::iterator> missing(directory.GetIterator(u"missing"));
  const Common::Error error = Thrown(
      [&] { TakeAndThrowFileError(TARVO_ERROR_SITE(kPathCallerSite), missing.get(), directory); });
  // The code is the directory's own and has no wrapper around it, which is the branch for a null
  // returned object.
  EXPECT_EQ(error.GetCode(), kFileNotFound);

  // No "child" was created, yet opening it leaves no error: a directory object can stand for a
  // path that does not exist.
  std::unique_ptr<rio_dir> child(directory.OpenDir(u"child"));
  EXPECT_FALSE(Thrown([&] {
                 TakeAndThrowFileError(TARVO_ERROR_SITE(kPathCallerSite), child.get(), directory);
               }).HasError());
  EXPECT_FALSE(directory.HasError());
  // With neither an object nor an error to report, the general "invalid file object" code is
  // thrown.
  EXPECT_EQ(Thrown([&] {
              TakeAndThrowFileError(TARVO_ERROR_SITE(kPathCallerSite), nullptr, directory);
            }).GetCode(),
            kInvalidFileObjectError);
}

// A directory that cannot find parents itself; `deep_not_supported` buries 0x4000e as a cause.
class NoParentDir : public posix_dir {
 public:
  NoParentDir(std::string path, uint32_t code, bool deep)
      : posix_dir(std::move(path)), code_(code), deep_(deep) {}
  // Fails without moving the path argument, so the caller has to split the path itself.
  rio_dir* OpenParentDir(const char16_t*&) override {
    Common::Error error = MakeFileError(Common::LineTag{}, code_);
    if (deep_) {
      Common::Error outer = MakeFileError(Common::LineTag{}, kFileOpenError);
      // The "not supported" code now sits one level down, under an outer open error.
      error = SetErrorCause(outer, error);
    }
    SetFileObjectError(*this, error);
    return nullptr;
  }

 private:
  uint32_t code_;
  bool deep_;
};

// When the directory cannot find parents, `OpenDirOfFile` splits the path itself. A trailing slash
// is ignored, an absolute path replaces "/base", and the deep case shows that "not supported" is
// also recognised as a cause: its outer code is an open error.
TEST(OpenDirOfFile, FallsBackToItsOwnSplitWhenParentsAreNotSupported) {
  const struct {
    const char16_t* path;
    bool deep;
    const char* directory;
    const char16_t* name;
  } kCases[] = {
      {u"leaf", false, "/base", u"leaf"},
      {u"leaf/", false, "/base", u"leaf"},
      {u"a/b/leaf", true, "/base/a/b", u"leaf"},
      {u"/abs/leaf", false, "/abs", u"leaf"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.directory));
    NoParentDir directory("/base", kFileNotSupported, c.deep);
    std::u16string name;
    const std::unique_ptr<i_dir> parent = OpenDirOfFile(directory, c.path, name);
    EXPECT_EQ(PathOf(parent), c.directory);
    EXPECT_EQ(name, c.name);
    // The failed parent lookup left an error behind, and the fallback has to clear it.
    EXPECT_FALSE(directory.HasError());
  }
}

TEST(OpenDirOfFile, FailuresOtherThanNotSupportedAreThrown) {
  NoParentDir directory("/base", kFileAccessDenied, false);
  std::u16string name;
  const Common::Error error = Thrown([&] { OpenDirOfFile(directory, u"a/b", name); });
  // Access denied does not start the fallback; it becomes the cause of an "invalid file" error.
  EXPECT_EQ(ChainCodes(error), (std::vector<uint32_t>{kInvalidFileError, kFileAccessDenied}));
  // The line is part of the error's identity, so the test pins it.
  EXPECT_EQ(error.GetRecord()->line, 78);
  EXPECT_FALSE(directory.HasError());

  NoParentDir empty_split("/base", kFileNotSupported, false);
  // "/" has no last component to split off, so the fallback itself fails.
  EXPECT_EQ(Thrown([&] { OpenDirOfFile(empty_split, u"/", name); }).GetCode(),
            kExpressionErrorCode);
}

// An ordinary `posix_dir` finds the parent on its own: "x/y/z" under "/base" gives "/base/x/y" and
// the name "z".
TEST(OpenDirOfFile, UsesTheDirectorysOwnParentLookup) {
  posix_dir directory("/base");
  std::u16string name;
  const std::unique_ptr<i_dir> parent = OpenDirOfFile(directory, u"x/y/z", name);
  EXPECT_EQ(PathOf(parent), "/base/x/y");
  EXPECT_EQ(name, u"z");
  EXPECT_EQ(PathOf(OpenDirectory(directory, u"k")), "/base/k");
}

TEST(OpenDirectory, UnopenableNameThrowsAndClearsTheSlot) {
  posix_dir directory("/base");
  // 0xD800 is the first half of a surrogate pair; without its second half the name is not valid
  // UTF-16 and the open fails.
  const char16_t lone_surrogate[] = {0xD800, 0};
  const Common::Error error = Thrown([&] { OpenDirectory(directory, lone_surrogate); });
  EXPECT_EQ(ChainCodes(error), (std::vector<uint32_t>{kInvalidFileError, kFileOpenError}));
  EXPECT_EQ(error.GetRecord()->line, 38);
  EXPECT_FALSE(directory.HasError());
}

}  // namespace
