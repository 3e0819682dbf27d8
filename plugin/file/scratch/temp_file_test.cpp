/*
 * Runs the temporary directory code against real directories below a root made for each test. The
 * fixture points "APP_TEMP_DIR" at a path there, empties the trace beforehand and checks
 * afterwards that nothing was left behind. Results are read from the disk with `stat` and from the
 * recorded traces. Where the real file system would not give the wanted answer, a small subclass
 * of `posix_dir` overrides the one call that matters.
 */
#include "plugin/file/scratch/temp_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "platform/skrivo/skrivo.h"
#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/testing/file_testing.h"

namespace {

using file_testing::ChainCodes;
using file_testing::TempDir;
using file_testing::Wide;

// Narrows each 16-bit unit to one `char`, which suits the ASCII paths used here.
std::string NarrowName(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// The all-ones result stands for a path that `stat` cannot reach. No real mode can equal it after
// masking with 07777, so tests also use it to mean "does not exist".
uint32_t ModeOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return 0xFFFFFFFF;
  return status.st_mode & 07777;
}

bool IsEmptyDirectory(const std::string& path) {
  posix_dir directory(path);
  std::unique_ptr<i_dir::iterator> it(directory.GetIterator());
  // An iterator that already reports the end right after it was made has no entries. Failing to
  // get an iterator counts as not empty.
  return it != nullptr && TakeFileObjectError(*it).GetCode() == kFileEndReached;
}

// "APP_TEMP_DIR" for one test, pointing at a directory of its own that must be left empty.
class TempDirectoryTest : public ::testing::Test {
 protected:
  // Only the path is set here; the directory itself is left for the code under test to create.
  // Taking the trace records discards those of earlier tests.
  void SetUp() override {
    temp_ = root_ / "app_temp";
    setenv("APP_TEMP_DIR", temp_.c_str(), 1);
    skrivo::TakeTraceRecords();
  }
  void TearDown() override {
    unsetenv("APP_TEMP_DIR");
    // Some tests never create the directory, so a missing one passes.
    if (ModeOf(temp_) != 0xFFFFFFFF) {
      EXPECT_TRUE(IsEmptyDirectory(temp_)) << "left behind in " << temp_;
    }
  }

  std::unique_ptr<AppBackup::TemporaryFileObject> NewObject(const std::u16string& name_template) {
    return std::make_unique<BaseTemporaryObject>(OpenDefaultTempDirectory(TARVO_ERROR_SITE(1)),
                                                 name_template, true);
  }

  TempDir root_;
  std::string temp_;
};

TEST_F(TempDirectoryTest, TheVariableNamesTheDirectoryCreatedPrivate) {
  mkdir(temp_.c_str(), 0755);  // an existing directory is taken as it is
  std::unique_ptr<rio_dir> directory = OpenDefaultTempDirectory(TARVO_ERROR_SITE(1));
  EXPECT_EQ(directory->GetPath(), Wide(temp_ + "/"));
  EXPECT_EQ(ModeOf(temp_), 0755u);

  const std::string nested = root_ / "a/b/temp";
  // The directory "x" does not exist, yet "x/.." must resolve to its parent. The expected path is
  // therefore `nested` itself, with its missing levels created.
  setenv("APP_TEMP_DIR", (nested + "/x/..").c_str(), 1);
  directory = OpenDefaultTempDirectory(TARVO_ERROR_SITE(1));
  EXPECT_EQ(directory->GetPath(), Wide(nested + "/"));
  EXPECT_EQ(ModeOf(nested), 0700u);
}

// A base whose /var/lib is a directory of the test, so the default is made where the test looks.
class VarLibDir : public posix_dir {
 public:
  VarLibDir(std::string path, std::string var_lib)
      : posix_dir(std::move(path)), var_lib_(std::move(var_lib)) {}
  // 143 is the kind `OpenTempDirectory` asks for. The caller takes ownership of the returned
  // pointer.
  rio_dir* OpenSpecialDir(uint32_t kind) override {
    return kind == 143 ? new posix_dir(var_lib_) : posix_dir::OpenSpecialDir(kind);
  }

 private:
  std::string var_lib_;
};

TEST_F(TempDirectoryTest, WithoutTheVariableTheDefaultLiesBelowVarLib) {
  // Unset and set to nothing must both lead to the default.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value == nullptr) {
      unsetenv("APP_TEMP_DIR");
    } else {
      setenv("APP_TEMP_DIR", value, 1);
    }
    VarLibDir base(root_.path(), root_ / "var_lib");
    const std::unique_ptr<rio_dir> directory = OpenTempDirectory(base);
    EXPECT_EQ(NarrowName(directory->GetPath()), root_ / "var_lib/Velmora/Temp/");
    EXPECT_EQ(ModeOf(root_ / "var_lib/Velmora/Temp"), 0700u);
  }
  // A base without special directories cannot give the default.
  class NoSpecialDir : public posix_dir {
   public:
    using posix_dir::posix_dir;
    // Calls the base class rather than `posix_dir`, which yields the "not supported" error
    // expected as the cause below.
    rio_dir* OpenSpecialDir(uint32_t) override { return rio_dir::OpenSpecialDir(143); }
  } plain(root_.path());
  unsetenv("APP_TEMP_DIR");
  try {
    OpenTempDirectory(plain);
    FAIL() << "opened";
  } catch (const Common::Error& error) {
    EXPECT_EQ(ChainCodes(error), (std::vector<uint32_t>{kInvalidFileError, kFileNotSupported}));
  }
}

TEST_F(TempDirectoryTest, ObjectsAreNamedByAGuidAndRemovedUnlessKept) {
  const struct {
    std::u16string name_template;
    std::string prefix;
    std::string suffix;
  } kCases[] = {{u"", "", ""}, {u"mirror-{0}.db", "mirror-", ".db"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(NarrowName(c.name_template));
    std::string path;
    {
      const auto object = NewObject(c.name_template);
      path = NarrowName(object->GetPath());
      ASSERT_EQ(path.back(), '/');
      // Dropping the trailing separator lets `rfind` locate the start of the last component.
      path.pop_back();
      const std::string name = path.substr(path.rfind('/') + 1);
      EXPECT_EQ(path.substr(0, path.rfind('/')), temp_);
      // A GUID text has 32 hex digits and 4 hyphens, 36 characters; with "mirror-" and ".db" the
      // name has 7 + 36 + 3 = 46.
      ASSERT_EQ(name.size(), c.prefix.size() + 36 + c.suffix.size()) << name;
      EXPECT_EQ(name.substr(0, c.prefix.size()), c.prefix);
      EXPECT_EQ(name.substr(name.size() - c.suffix.size()), c.suffix);
      const std::string guid = name.substr(c.prefix.size(), 36);
      for (size_t i = 0; i < guid.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        EXPECT_TRUE(hyphen ? guid[i] == '-' : std::isxdigit(guid[i]) && !std::islower(guid[i]))
            << guid;
      }
      EXPECT_EQ(ModeOf(path), 0700u);
      EXPECT_EQ(ModeOf(temp_), 0700u);
      mkdir((path + "/inner").c_str(), 0700);  // what the owner put there goes with it
      file_testing::WriteFileBytes(path + "/inner/db", "x");
    }
    // The object has gone out of scope, so its directory and the nested content must be gone too.
    EXPECT_EQ(ModeOf(path), 0xFFFFFFFF) << path;
  }
  EXPECT_NE(MakeTemporaryName(u""), MakeTemporaryName(u""));

  std::string kept;
  {
    const auto object = NewObject(u"");
    object->Keep();
    kept = NarrowName(object->GetPath());
  }
  EXPECT_NE(ModeOf(kept), 0xFFFFFFFF);
  // A kept directory has to be removed by hand, or `TearDown` would find it left behind.
  rmdir(kept.c_str());
  EXPECT_TRUE(skrivo::TakeTraceRecords().empty());
}

TEST_F(TempDirectoryTest, AnObjectAlreadyGoneIsNoFailure) {
  {
    const auto object = NewObject(u"");
    // Removes the directory behind the object's back, so the destructor finds nothing and must not
    // trace a warning.
    ASSERT_EQ(rmdir(NarrowName(object->GetPath()).c_str()), 0);
  }
  EXPECT_TRUE(skrivo::TakeTraceRecords().empty());
  // Without `create` the object has a path but no directory on disk.
  BaseTemporaryObject not_created(OpenDefaultTempDirectory(TARVO_ERROR_SITE(1)), u"", false);
  EXPECT_EQ(ModeOf(NarrowName(not_created.GetPath())), 0xFFFFFFFF);
}

// Directories that cannot be removed, as a directory would be on a read-only mount.
class StuckDir : public posix_dir {
 public:
  using posix_dir::posix_dir;
  // Wraps what was opened in the same class, so the failing `RemoveDir` also applies to
  // directories reached through this one. The cast relies on `posix_dir::OpenDir` returning a
  // `posix_dir`.
  rio_dir* OpenDir(const char16_t* name) override {
    std::unique_ptr<rio_dir> opened(posix_dir::OpenDir(name));
    if (opened == nullptr) return nullptr;
    return new StuckDir(static_cast<posix_dir*>(opened.get())->GetNarrowPath());
  }
  // Only sets the error and deletes nothing, as a refused removal would.
  void RemoveDir(const char16_t*) override {
    SetFileObjectError(*this, MakeFileError(TARVO_ERROR_SITE(1), kFileDeleteError));
  }
};

TEST_F(TempDirectoryTest, AFailedRemovalIsTracedOnceAndDestructionFinishes) {
  std::string path;
  {
    BaseTemporaryObject object(std::make_unique<StuckDir>(temp_), u"", true);
    path = NarrowName(object.GetPath());
  }
  const auto records = skrivo::TakeTraceRecords();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 3);
  // The codes run from the outer error to its cause, so the original failure must survive inside
  // the warning.
  EXPECT_EQ(records[0].codes, (std::vector<uint32_t>{0x15d0136, kFileDeleteError}));
  EXPECT_NE(records[0].texts[0].find(Wide(path)), std::u16string::npos);
  // Succeeds only if the directory is still there and empty, and clears it away for `TearDown`.
  EXPECT_EQ(rmdir(path.c_str()), 0);
}

TEST(EnsureFileObjectNotNull, RefusesMissingAndFailedObjects) {
  try {
    EnsureFileObjectNotNull(TARVO_ERROR_SITE_AT(1, "Caller", 3), nullptr);
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(ChainCodes(error), (std::vector<uint32_t>{kInvalidFileError, kFileOpenError}));
    // The outer error names the site passed by the caller, not the function that made the check.
    EXPECT_STREQ(error.GetRecord()->function, "Caller");
  }
  posix_dir failed("/");
  SetFileObjectError(failed, MakeFileError(TARVO_ERROR_SITE(1), kFileReadError));
  try {
    EnsureFileObjectNotNull(TARVO_ERROR_SITE(1), &failed);
    FAIL();
  } catch (const Common::Error& error) {
    EXPECT_EQ(ChainCodes(error), (std::vector<uint32_t>{kInvalidFileError, kFileReadError}));
  }
  posix_dir fine("/");
  // Passes by returning; an exception here would fail the test.
  EnsureFileObjectNotNull(TARVO_ERROR_SITE(1), &fine);
}

}  // namespace
