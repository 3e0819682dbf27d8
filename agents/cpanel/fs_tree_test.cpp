/*
 * Checks the tree walk and its JSON, mostly against real files in a temporary directory. The
 * fixture's helpers create entries with fixed modes and PinTimes then fixes their times, so that
 * DirNode and LeafNode can give the exact text expected from MarshalJSON. Failures that are hard
 * to stage on disk come from a FaultFs laid over the real file system.
 */
#include "agents/cpanel/fs_tree.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "agents/base/testing/fault_fs.h"
#include "agents/base/testing/temp_dir.h"

namespace agent::cpanel {
namespace {

namespace stdfs = std::filesystem;
using base::ContextPtr;

constexpr std::int64_t kMtime = 1700000000;

class FsTreeTest : public ::testing::Test {
 protected:
  // Only names the home directory; a test creates it with Dir("") or writes a file in its place.
  void SetUp() override { home_ = base_ + "/web1"; }

  // Creates the entry and pins its mode and time so the JSON is predictable.
  void Dir(const std::string& rel, mode_t mode = 0755) {
    // An empty `rel` means the home directory itself. The chmod below makes the mode independent
    // of the umask, but only for the last directory of the path.
    const std::string p = home_ + (rel.empty() ? "" : "/" + rel);
    stdfs::create_directories(p);
    ::chmod(p.c_str(), mode);
  }
  void File(const std::string& rel, const std::string& content) {
    std::ofstream(home_ + "/" + rel) << content;
    ::chmod((home_ + "/" + rel).c_str(), 0644);
  }
  void Link(const std::string& rel, const std::string& target) {
    stdfs::create_symlink(target, home_ + "/" + rel);
  }
  // Sets every entry's time (links themselves included), deepest first.
  void PinTimes() {
    // Call this once the entries are in place: adding one to a directory moves that directory's
    // time forward again.
    std::vector<std::string> paths;
    for (auto& e : stdfs::recursive_directory_iterator(home_)) paths.push_back(e.path());
    paths.push_back(home_);
    const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
      ::utimensat(AT_FDCWD, it->c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
  }

  // The JSON of a directory node; `items` is "null" or a JSON array.
  static std::string DirNode(const std::string& name, unsigned mode, const std::string& items) {
    // The mode is printed in decimal, so 040755 appears as 16877; doubled braces are fmt's way to
    // write a literal one.
    return fmt::format(R"({{"g":{},"i":{},"m":{},"n":"{}","p":{},"u":{}}})", ::getgid(), items,
                       kMtime, name, mode, ::getuid());
  }
  static std::string LeafNode(const std::string& name, unsigned mode, std::int64_t size,
                              const std::string& link = "") {
    const std::string l = link.empty() ? "" : fmt::format(R"("l":"{}",)", link);
    return fmt::format(R"({{"g":{},{}"m":{},"n":"{}","p":{},"s":{},"u":{}}})", ::getgid(), l,
                       kMtime, name, mode, size, ::getuid());
  }

  base::testing::TempDir tmp_;
  // Initialised from tmp_, which therefore has to be declared first.
  std::string base_ = tmp_.path();
  std::string home_;
  base::OsFileSystem os_;
};

// Entries are created out of order and expected in byte order; Traverse does not sort, so the
// order is that of ReadDir.
TEST_F(FsTreeTest, ListsTopLevelsSortedWithoutFollowingLinks) {
  Dir("");
  Dir("public_html");
  Dir("public_html/deep");
  Dir("empty");
  File("b.txt", "12345");
  Link("a-link", "public_html");
  PinTimes();

  struct Case {
    int level;
    std::string want;
  };
  // A link's size is the length of its target text: "public_html" is 11 bytes.
  const std::string a_link = LeafNode("a-link", 0120777, 11, "public_html");
  const std::string b_txt = LeafNode("b.txt", 0100644, 5);
  const Case cases[] = {
      // Level 1: only the home directory is listed; its directories are not ("i": null).
      {1, DirNode("web1", 040755,
                  "[" + a_link + "," + b_txt + "," + DirNode("empty", 040755, "null") + "," +
                      DirNode("public_html", 040755, "null") + "]")},
      // Level 2: directories at level 1 are listed; an empty one gives [].
      {2, DirNode("web1", 040755,
                  "[" + a_link + "," + b_txt + "," + DirNode("empty", 040755, "[]") + "," +
                      DirNode("public_html", 040755, "[" + DirNode("deep", 040755, "null") + "]") +
                      "]")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    auto root = Traverse(base::Context::Background(), os_, home_, c.level);
    ASSERT_TRUE(root.ok()) << root.error().Message();
    EXPECT_EQ(MarshalJSON(*root), c.want);
  }
}

// The home is listed whatever the limit, so with nothing in it the result is [] rather than null.
TEST_F(FsTreeTest, EmptyHomeHasNullItemsOnlyWhenUnlisted) {
  Dir("");
  PinTimes();
  auto root = Traverse(base::Context::Background(), os_, home_, 1);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(MarshalJSON(*root), DirNode("web1", 040755, "[]"));
}

TEST_F(FsTreeTest, HomeThatIsALinkIsOneLeaf) {
  Dir("");
  PinTimes();
  // The link sits beside the home directory, out of PinTimes' reach, so its own time is set by
  // hand.
  const std::string link = base_ + "/linked";
  stdfs::create_symlink(home_, link);
  const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
  ::utimensat(AT_FDCWD, link.c_str(), times, AT_SYMLINK_NOFOLLOW);
  auto root = Traverse(base::Context::Background(), os_, link, 2);
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(MarshalJSON(*root),
            LeafNode("linked", 0120777, static_cast<std::int64_t>(home_.size()), home_));
}

TEST_F(FsTreeTest, ListingErrors) {
  Dir("");
  Dir("locked");
  Dir("gone");
  File("f", "x");
  PinTimes();

  {
    SCOPED_TRACE("a directory that cannot be read keeps no children");
    // Each block has its own FaultFs, so no injected failure carries over to the next.
    base::testing::FaultFs fs(os_);
    fs.FailReadDir(home_ + "/locked", EACCES);
    auto root = Traverse(base::Context::Background(), fs, home_, 2);
    ASSERT_TRUE(root.ok());
    EXPECT_NE(MarshalJSON(*root).find(DirNode("locked", 040755, "[]")), std::string::npos)
        << MarshalJSON(*root);
  }
  {
    SCOPED_TRACE("an unreadable home directory gives null");
    base::testing::FaultFs fs(os_);
    fs.FailReadDir(home_, EACCES);
    auto root = Traverse(base::Context::Background(), fs, home_, 2);
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(MarshalJSON(*root), DirNode("web1", 040755, "null"));
  }
  {
    SCOPED_TRACE("an entry gone before its lstat is left out");
    base::testing::FaultFs fs(os_);
    fs.FailLstat(home_ + "/f", ENOENT);
    auto root = Traverse(base::Context::Background(), fs, home_, 1);
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(MarshalJSON(*root).find(R"("n":"f")"), std::string::npos);
  }
  {
    SCOPED_TRACE("a queued directory that vanished fails with not-exist");
    // The tolerance for not-exist covers ProcessEntry, not the later ReadDir of a directory
    // already in the tree.
    base::testing::FaultFs fs(os_);
    fs.FailReadDir(home_ + "/gone", ENOENT);
    auto root = Traverse(base::Context::Background(), fs, home_, 2);
    ASSERT_FALSE(root.ok());
    EXPECT_TRUE(base::Is(root.error(), base::kNotExist));
  }
  {
    SCOPED_TRACE("a failing readlink fails the traversal");
    base::testing::FaultFs fs(os_);
    // Created last, so the blocks above work without a link.
    Link("l", "f");
    fs.FailReadLink(home_ + "/l", EIO);
    auto root = Traverse(base::Context::Background(), fs, home_, 1);
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(base::As<base::Errno>(root.error())->code, EIO);
  }
}

TEST_F(FsTreeTest, HomeThatIsAFileFailsToList) {
  stdfs::create_directories(base_);
  std::ofstream(home_) << "not a directory";
  // The lstat of a plain file succeeds; it is ReadDir that fails, and ENOTDIR is not the error
  // Traverse passes over.
  auto root = Traverse(base::Context::Background(), os_, home_, 1);
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(base::As<base::Errno>(root.error())->code, ENOTDIR);
}

TEST_F(FsTreeTest, StopsAtTheNextEntryOnceTheContextEnds) {
  Dir("");
  // The context is looked at per entry, after the home's own lstat and listing, so at least one
  // entry is needed to see the error.
  File("f", "x");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto root = Traverse(ctx, os_, home_, 1);
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().Message(), "stop traversing: context canceled");
  EXPECT_TRUE(base::Is(root.error(), base::kCanceled));
}

TEST(FsTreeMarshal, EscapesNamesAndLinks) {
  FSNode n;
  n.Name = "a&b<\xff>";
  n.Link = "t\"x";
  n.Size = 3;
  n.Mode = 0120777;
  EXPECT_EQ(MarshalJSON(n),
            R"({"g":0,"l":"t\"x","m":0,"n":"a\u0026b\u003c\ufffd\u003e","p":41471,"s":3,"u":0})");
}

}  // namespace
}  // namespace agent::cpanel
