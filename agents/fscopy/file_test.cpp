/*
 * Runs the relative file operations against a real temporary directory and checks results on disk
 * as well as error texts and causes. The fixture opens that directory once as `dir_`; tests fill
 * it with entries, act through `dir_` or a File opened from it, and read the tree back by full
 * path where the outcome on disk matters. Tests on names of several components repeat their checks
 * with openat2 switched off, because both ways of resolving must give the same answers.
 */
#include "agents/fscopy/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "agents/fscopy/testing/temp_tree.h"

namespace agent::fscopy {
namespace {

using testing::Entry;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = File::Open(tmp_.path(), O_RDONLY | O_DIRECTORY, 0);
    // A fatal failure here keeps the test body from running, so tests may use `dir_` without a
    // null check.
    ASSERT_TRUE(dir.ok());
    dir_ = std::move(*dir);
  }
  testing::TempDir tmp_;
  // Declared after `tmp_` and therefore destroyed first: the descriptor is closed before the
  // temporary directory's own destructor runs.
  std::unique_ptr<File> dir_;
};

TEST_F(FileTest, RemoveAtOfNonEmptyDirectoryFailsAndRemoveAllAtRemovesIt) {
  testing::BuildTree(tmp_.path(),
                     {{"x", 'd'}, {"x/y", 'd'}, {"x/y/f", 'f', "1"}, {"x/l", 'l', "y"}});
  const base::Error err = dir_->RemoveAt("x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "RemoveAt x: directory not empty");
  EXPECT_TRUE(HasErrno(err, ENOTEMPTY));
  ASSERT_NE(AsPathError(err), nullptr);
  EXPECT_EQ(AsPathError(err)->op, "RemoveAt");

  EXPECT_FALSE(dir_->RemoveAllAt("x"));
  // The tree includes `x/l`, a link to its sibling `y`, so emptiness also shows that a link inside
  // the removed tree goes away as an entry.
  EXPECT_TRUE(testing::ReadTree(tmp_.path()).empty());
  EXPECT_FALSE(dir_->RemoveAllAt("missing"));
  // An empty name counts as nothing to remove and succeeds, while "." is refused as an invalid
  // argument.
  EXPECT_FALSE(dir_->RemoveAt(""));
  EXPECT_TRUE(base::Is(dir_->RemoveAt("."), base::kInvalidArgument));
}

TEST_F(FileTest, RemoveAllAtOfLinkToDirectoryRemovesOnlyTheLink) {
  testing::BuildTree(tmp_.path(), {{"real", 'd'}, {"real/f", 'f', "keep"}, {"link", 'l', "real"}});
  EXPECT_FALSE(dir_->RemoveAllAt("link"));
  EXPECT_EQ(testing::ReadTree(tmp_.path()),
            (std::map<std::string, std::string>{{"real", "d"}, {"real/f", "f:keep"}}));
}

TEST_F(FileTest, RemoveAllAtReportsPathRelativeToWhereItStarted) {
  testing::BuildTree(tmp_.path(), {{"x", 'd'}, {"x/y", 'd'}, {"x/y/z", 'd'}, {"x/y/z/f", 'f'}});
  // An immutable directory cannot lose its entries, even for root.
  const std::string locked = tmp_ / "x/y/z";
  if (std::system(("chattr +i " + locked + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr +i not supported here";
  }
  const base::Error err = dir_->RemoveAllAt("x");
  // The flag is cleared before the first assertion, since a failed ASSERT returns at once and
  // would leave a directory that cannot be deleted.
  std::system(("chattr -i " + locked).c_str());
  ASSERT_TRUE(err);
  ASSERT_NE(AsPathError(err), nullptr);
  // The outer path counts from the name given to RemoveAllAt, whereas the inner cause names only
  // `z`, the single component its own RemoveAt was called with.
  EXPECT_EQ(AsPathError(err)->path, "x/y/z");
  EXPECT_EQ(err.Message(), "RemoveAllAt x/y/z: RemoveAt z: operation not permitted");
}

TEST_F(FileTest, ReadlinkAtReadsLongTargetsWhole) {
  // The longest target Linux stores (4095 bytes) fills all but one byte of the first buffer.
  const std::string target(4095, 'a');
  ASSERT_FALSE(dir_->SymlinkAt(target, "long"));
  auto got = dir_->ReadlinkAt("long");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, target);
}

TEST_F(FileTest, StatAtDescribesTheLinkItself) {
  testing::BuildTree(tmp_.path(), {{"d", 'd'}, {"l", 'l', "d"}});
  auto st = dir_->StatAt("l");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Kind(), EntryKind::kSymlink);
  // A link's size is the length of its target text, here the one character of "d".
  EXPECT_EQ(st->Size(), 1);
  EXPECT_EQ(st->Name(), "l");
  auto nested = dir_->StatAt("d/..");
  ASSERT_TRUE(nested.ok());
  // The name kept in the result is the last component of the request, not the whole "d/..".
  EXPECT_EQ(nested->Name(), "..");
  EXPECT_EQ(dir_->StatAt("nope").error().Message(), "StatAt nope: no such file or directory");
}

// A source directory swapped for a link after it was listed: a name through it reaches nothing
// beyond the link, with openat2 or without, while names through real directories work.
TEST_F(FileTest, NamesOfSeveralComponentsFollowNoLinkOnTheWay) {
  testing::BuildTree(tmp_.path(), {{"d", 'd'},
                                   {"d/f", 'f', "tree"},
                                   {"d/l", 'l', "f"},
                                   {"outside", 'd'},
                                   {"outside/f", 'f', "host"},
                                   {"outside/l", 'l', "f"},
                                   {"swapped", 'l', "outside"}});
  for (const bool without_openat2 : {false, true}) {
    SCOPED_TRACE(without_openat2 ? "without openat2" : "with openat2");
    TEST_SetWithoutOpenat2(without_openat2);
    auto file = dir_->OpenAt("d/f", O_RDONLY | O_NOFOLLOW, 0);
    ASSERT_TRUE(file.ok()) << file.error().Message();
    EXPECT_TRUE(dir_->OpenAt("./d/f", O_RDONLY | O_NOFOLLOW, 0).ok());
    EXPECT_EQ(dir_->StatAt("d/f")->Size(), 4);
    EXPECT_EQ(*dir_->ReadlinkAt("d/l"), "f");
    // O_NOFOLLOW guards only the last component. Here the link stands in the middle, so the
    // refusal has to come from the way the name is resolved.
    EXPECT_FALSE(dir_->OpenAt("swapped/f", O_RDONLY | O_NOFOLLOW, 0).ok());
    // The trailing slash makes the link a component on the way, so it is refused even though
    // O_NOFOLLOW is not passed.
    EXPECT_FALSE(dir_->OpenAt("swapped/", O_RDONLY | O_DIRECTORY, 0).ok());
    EXPECT_FALSE(dir_->StatAt("swapped/f").ok());
    EXPECT_FALSE(dir_->ReadlinkAt("swapped/l").ok());
    EXPECT_FALSE(dir_->OpenAt("d/l", O_RDONLY | O_NOFOLLOW, 0).ok()) << "nor a link at the end";
  }
  TEST_SetWithoutOpenat2(false);
}

// A ".." is taken within the directory a name is taken below, with openat2 or without: one that
// would climb above it is refused, whichever call gets it; names that only look alike ("..x",
// "x..") are plain names.
TEST_F(FileTest, DotDotNeverClimbsAboveTheDirectoryOnEitherRoad) {
  testing::BuildTree(tmp_.path(), {{"secret", 'f', "host"},
                                   {"above", 'l', "secret"},
                                   {"top", 'd'},
                                   {"top/d", 'd'},
                                   {"top/d/f", 'f', "tree"},
                                   {"top/..x", 'f', "a"},
                                   {"top/d/x..", 'l', "f"}});
  auto top = dir_->OpenAt("top", O_RDONLY | O_DIRECTORY, 0);
  ASSERT_TRUE(top.ok());
  // The inode number serves as the identity of `top`, to prove below that "d/.." leads back to
  // this very directory.
  const ino_t top_ino = testing::Lstat(tmp_ / "top").st_ino;
  for (const bool without_openat2 : {false, true}) {
    SCOPED_TRACE(without_openat2 ? "without openat2" : "with openat2");
    TEST_SetWithoutOpenat2(without_openat2);
    // Each name climbs above `top` at some point. In "d/../../secret" the depth goes 1, 0, then
    // -1, which is refused; "d/../../top/d" is refused as well, although it would end up inside
    // again.
    for (const std::string name :
         {"..", "../secret", "../above", "d/../../secret", "d/../..", "./..", "d/../../top/d"}) {
      SCOPED_TRACE(name);
      auto opened = (*top)->OpenAt(name, O_RDONLY, 0);
      ASSERT_FALSE(opened.ok());
      // The targets above `top` exist, so a lookup that escaped could succeed; checking for EXDEV
      // also tells the refusal apart from a plain missing entry.
      EXPECT_TRUE(HasErrno(opened.error(), EXDEV)) << opened.error().Message();
      auto stat = (*top)->StatAt(name);
      ASSERT_FALSE(stat.ok());
      EXPECT_EQ(stat.error().Message(), "StatAt " + name + ": " + base::ErrnoText(EXDEV));
      auto link = (*top)->ReadlinkAt(name);
      ASSERT_FALSE(link.ok());
      EXPECT_TRUE(HasErrno(link.error(), EXDEV)) << link.error().Message();
    }
    EXPECT_EQ((*top)->StatAt("d/..")->Sys().st_ino, top_ino);
    EXPECT_EQ((*top)->StatAt("d/../")->Sys().st_ino, top_ino);
    // The depth goes 1, 0, 1 and never below zero, so the name is accepted and reaches the four
    // bytes of "tree".
    EXPECT_EQ((*top)->StatAt("d/../d/f")->Size(), 4);
    EXPECT_EQ(*(*top)->ReadlinkAt("d/../d/x.."), "f");
    auto up = (*top)->OpenAt("d/..", O_RDONLY | O_DIRECTORY, 0);
    ASSERT_TRUE(up.ok());
    // The File opened through "d/.." works as `top` itself: it finds "..x", whose content is the
    // single byte "a".
    EXPECT_EQ((*up)->StatAt("..x")->Size(), 1);
    EXPECT_EQ(*(*top)->ReadlinkAt("d/x.."), "f");
  }
  TEST_SetWithoutOpenat2(false);
}

TEST_F(FileTest, SymlinkAtOntoExistingNameIsLinkErrorWithExistCause) {
  testing::BuildTree(tmp_.path(), {{"f", 'f', "x"}});
  const base::Error err = dir_->SymlinkAt("target", "f");
  // The message gives the target before the name. The target does not exist, which is no obstacle,
  // since a link's target is not checked on creation.
  EXPECT_EQ(err.Message(), "SymlinkAt target f: file exists");
  EXPECT_TRUE(base::Is(err, base::kExist));
}

TEST_F(FileTest, ChTimesKeepsMicroseconds) {
  testing::BuildTree(tmp_.path(), {{"f", 'f', "x"}});
  auto f = dir_->OpenAt("f", O_RDONLY, 0);
  ASSERT_TRUE(f.ok());
  // Access time comes first. Truncation to microseconds turns 999 ns into 0 and 567891234 ns into
  // 567891000, with no rounding up.
  ASSERT_FALSE((*f)->ChTimes({100, 999}, {1234, 567891234}));
  const struct stat st = testing::Lstat(tmp_ / "f");
  EXPECT_EQ(st.st_mtim.tv_sec, 1234);
  EXPECT_EQ(st.st_mtim.tv_nsec, 567891000);
  EXPECT_EQ(st.st_atim.tv_nsec, 0);
}

TEST_F(FileTest, ReadDirListsKindsAndHonoursCount) {
  testing::BuildTree(tmp_.path(), {{"d", 'd'}, {"f", 'f'}, {"l", 'l', "f"}, {"p", 'p'}});
  std::vector<DirEntry> first;
  ASSERT_FALSE(dir_->ReadDir(3, first));
  EXPECT_EQ(first.size(), 3u);
  std::vector<DirEntry> rest;
  // A negative count returns what is left rather than starting over: three of the four entries
  // were handed out, so one remains.
  ASSERT_FALSE(dir_->ReadDir(-1, rest));
  ASSERT_EQ(rest.size(), 1u);
  std::map<std::string, EntryKind> kinds;
  // Which three entries came first depends on the directory's own order, so both lists are merged
  // by name before the kinds are compared.
  for (const auto* list : {&first, &rest}) {
    for (const DirEntry& e : *list) kinds[e.Name()] = e.Kind();
  }
  EXPECT_EQ(kinds, (std::map<std::string, EntryKind>{{"d", EntryKind::kDirectory},
                                                     {"f", EntryKind::kRegular},
                                                     {"l", EntryKind::kSymlink},
                                                     {"p", EntryKind::kNamedPipe}}));
}

TEST_F(FileTest, OpenAtAndMkdirAtFailWithPathErrors) {
  EXPECT_EQ(dir_->OpenAt("nope", O_RDONLY, 0).error().Message(),
            "OpenAt nope: no such file or directory");
  ASSERT_FALSE(dir_->MkdirAt("m", 0750));
  EXPECT_EQ(dir_->MkdirAt("m", 0750).Message(), "MkdirAt m: file exists");
  EXPECT_EQ(testing::Lstat(tmp_ / "m").st_mode & 0777, 0750u & ~static_cast<unsigned>(::umask(0)));
}

}  // namespace
}  // namespace agent::fscopy
