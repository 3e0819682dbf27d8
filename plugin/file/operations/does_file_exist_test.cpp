/*
 * Builds real directories, files and links in a temporary root and asks the existence functions
 * about them. Expected absences must come back as false, while other failures are caught and their
 * codes, path parameter and POSIX cause compared. Several checks also make sure that the directory
 * object has no error left in its slot, because the same object is used for the next question.
 */
#include "plugin/file/operations/does_file_exist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/error.h"

namespace {

using file_testing::ChainCodes;
using file_testing::TempDir;
using file_testing::Thrown;
using file_testing::Wide;
using file_testing::WriteFileBytes;

// Walks from the outermost record to the first POSIX one. Zero stands for "no such record", so a
// comparison with a real errno value fails then.
uint64_t PosixCause(const Common::Error& error) {
  for (const ErrorRecord* r = error.GetRecord(); r != nullptr; r = r->cause) {
    if (r->code == kPosixErrorCode) return r->operations->GetNumberParameter(r, "code");
  }
  return 0;
}

TEST(DoesDirectoryExist, AbsentIsAnAnswerAndOtherFailuresThrow) {
  TempDir root;
  mkdir((root / "empty").c_str(), 0755);
  mkdir((root / "full").c_str(), 0755);
  WriteFileBytes(root / "full/f", "x");
  WriteFileBytes(root / "plain", "x");

  posix_dir base(root.path());
  EXPECT_TRUE(DoesDirectoryExist(base));
  EXPECT_TRUE(DoesDirectoryExist(base, u"empty"));  // its iterator reports the end at once
  EXPECT_TRUE(DoesDirectoryExist(base, u"full"));
  EXPECT_FALSE(DoesDirectoryExist(base, u"missing"));
  // Here the parent is missing as well, and that must count as absence too.
  EXPECT_FALSE(DoesDirectoryExist(base, u"missing/deeper"));
  posix_dir missing(root / "missing");
  EXPECT_FALSE(DoesDirectoryExist(missing));
  // The absence was taken out of the slot, not merely read.
  EXPECT_FALSE(missing.HasError());

  // A file where a directory was expected is no absence: ENOTDIR is thrown, naming the path.
  posix_dir plain(root / "plain");
  const Common::Error error = Thrown([&] { DoesDirectoryExist(plain); });
  ASSERT_EQ(error.GetCode(), kInvalidFileError);
  const ErrorRecord* record = error.GetRecord();
  // The directory was built without a final slash but reports its path with one.
  EXPECT_EQ(std::u16string(record->operations->GetWideParameter(record, "path")),
            Wide(root / "plain/"));
  EXPECT_EQ(PosixCause(error), uint64_t{ENOTDIR});
  EXPECT_FALSE(plain.HasError());
}

TEST(CheckDirectoryOpeningUnexpectedError, PassesOnlyAbsence) {
  TempDir root;
  posix_dir directory(root.path());
  // A null iterator without an error is covered by this: an empty slot must pass quietly.
  CheckDirectoryOpeningUnexpectedError(directory);  // nothing pending

  // Puts each error into the slot by hand, so the sorting is tested without producing the failures
  // on disk. The two open errors have the same outer code and differ only in their POSIX cause,
  // which proves that the cause decides.
  const struct {
    Common::Error error;
    bool absent;
  } kCases[] = {
      {InitError(TARVO_ERROR_SITE(1), kFileNotFound), true},
      {InitError(TARVO_ERROR_SITE(1), kFileEndReached), true},
      {[] {
         Common::Error e = InitError(TARVO_ERROR_SITE(1), kFileOpenError);
         return AddPosixError(e, ENOENT);
       }(),
       true},
      {[] {
         Common::Error e = InitError(TARVO_ERROR_SITE(1), kFileOpenError);
         return AddPosixError(e, EACCES);
       }(),
       false},
      {InitError(TARVO_ERROR_SITE(1), kFileReadError), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error.GetCode());
    SetFileObjectError(directory, c.error);
    // When nothing is thrown, Thrown gives an error for which HasError is false, so one comparison
    // covers both outcomes.
    const Common::Error thrown = Thrown([&] { CheckDirectoryOpeningUnexpectedError(directory); });
    EXPECT_EQ(thrown.HasError(), !c.absent);
    if (thrown.HasError()) {
      EXPECT_EQ(ChainCodes(thrown)[0], kInvalidFileError);
      // The original error must sit directly below the added one.
      EXPECT_EQ(ChainCodes(thrown)[1], c.error.GetCode());
    }
    // Holds for both outcomes, and lets the next round start from a clear slot.
    EXPECT_FALSE(directory.HasError());
  }
}

// The tree has one entry for each way a lookup can turn out. Googletest builds a new fixture per
// test, so links added inside one test are not seen by another.
class FindFileObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mkdir((root_ / "dir").c_str(), 0755);
    mkdir((root_ / "dir/sub").c_str(), 0755);
    WriteFileBytes(root_ / "file", "x");
    WriteFileBytes(root_ / "dir/inner", "x");
    // Neither a regular file nor a directory: it must still count as existing.
    mkfifo((root_ / "fifo").c_str(), 0600);
    Link("dir", "to_dir");
    Link("file", "to_file");
    Link("nowhere", "dangling");
    Link("to_file", "chain");               // chain -> to_file -> file
    Link("../file", "dir/up");              // relative to the link's own directory
    Link("sub/../inner", "dir/sideways");   // dir/inner
    Link(root_ / "dir/inner", "absolute");  // an absolute target
    Link("dir/up", "via_other_directory");  // its target's target is read from dir/
    Link("loop_b", "loop_a");
    Link("loop_a", "loop_b");
    Link("self", "self");
  }

  void Link(const std::string& target, const std::string& name) {
    // A failed assertion here leaves only this helper, not the test that called it.
    ASSERT_EQ(symlink(target.c_str(), (root_ / name).c_str()), 0) << name;
  }

  TempDir root_;
};

// The two columns differ only for to_dir and dangling. Unfollowed, each is a link that exists;
// followed, the first leads to a directory and the second to nothing.
TEST_F(FindFileObjectTest, AnswersForEachKindOfEntry) {
  const struct {
    const char16_t* path;
    bool without_following;
    bool following;
  } kCases[] = {
      {u"dir", false, false},
      {u"file", true, true},
      {u"fifo", true, true},
      {u"missing", false, false},
      {u"missing/deeper", false, false},
      {u"dir/inner", true, true},
      {u"to_dir", true, false},
      {u"to_file", true, true},
      {u"dangling", true, false},
      {u"chain", true, true},
      {u"dir/up", true, true},
      {u"dir/sideways", true, true},
      {u"absolute", true, true},
      {u"via_other_directory", true, true},
  };
  // One base serves all cases, so an error left behind by one lookup would show up in the checks
  // after it.
  posix_dir base(root_.path());
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.path, c.path + std::char_traits<char16_t>::length(c.path)));
    EXPECT_EQ(FindFileObject(base, c.path, false), c.without_following);
    EXPECT_EQ(FindFileObject(base, c.path, true), c.following);
    EXPECT_FALSE(base.HasError());
  }
  // An absolute path needs no base of its own.
  const std::string absolute = root_ / "file";
  EXPECT_TRUE(FindFileObject(base, Wide(absolute), true));
}

TEST_F(FindFileObjectTest, LinkLoopsFailAfterFortyHops) {
  posix_dir base(root_.path());
  // One loop runs through two links and the other is a link to itself; the same hop limit has to
  // end both.
  for (const char16_t* loop : {u"loop_a", u"self"}) {
    EXPECT_TRUE(FindFileObject(base, loop, false));  // the link itself exists
    const Common::Error error = Thrown([&] { FindFileObject(base, loop, true); });
    ASSERT_EQ(error.GetCode(), kInvalidFileError);
    const ErrorRecord* record = error.GetRecord();
    EXPECT_EQ(std::u16string(record->operations->GetWideParameter(record, "path")), loop);
    EXPECT_EQ(PosixCause(error), uint64_t{ELOOP});
  }

  // Forty links in a row still lead to the file; forty-one are too many.
  std::string previous = "file";
  // Each link points to the one before it: hop1 to the file, hop2 to hop1. Reaching the file from
  // hopN therefore takes exactly N steps.
  for (int i = 1; i <= 41; ++i) {
    const std::string name = "hop" + std::to_string(i);
    Link(previous, name);
    previous = name;
  }
  EXPECT_TRUE(FindFileObject(base, u"hop40", true));
  // After 40 steps from hop41 the entry in hand is hop1, still a link.
  EXPECT_EQ(Thrown([&] { FindFileObject(base, u"hop41", true); }).GetCode(), kInvalidFileError);
}

}  // namespace
