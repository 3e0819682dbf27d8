// Needs root: the fixtures hand directories, links and files to other users.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "agents/base/file_system.h"
#include "agents/base/safe_file.h"

namespace agent::base {
namespace {

// Plain numbers are enough, as chown needs no matching accounts; 1000 also appears in an expected
// message below.
constexpr uid_t kWeb1 = 1000;
constexpr uid_t kWeb2 = 1001;

// A tree of root's and two tenants' places under a fresh directory:
//   data/home/web1 (web1) with site/, www/ and the links below; data/home/web2 (web2)
//   home -> data/home (root's link), rootonly/ (root), sticky/ (root, mode 1777)
class SafeFileTest : public ::testing::Test {
 protected:
  // Order matters: parents come before children, and root's `home` link must exist before the
  // links that are created through it.
  void SetUp() override {
    char templ[] = "/tmp/safe-file-test.XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    root_ = templ;
    Dir("data", 0);
    Dir("data/home", 0);
    Dir("data/home/web1", kWeb1);
    Dir("data/home/web1/site", kWeb1);
    Dir("data/home/web1/www", kWeb1);
    Dir("data/home/web1/rootsub", 0);
    Dir("data/home/web2", kWeb2);
    Dir("rootonly", 0);
    Dir("sticky", 0);
    // Set separately because the helper makes directories with 0755, and a umask could narrow the
    // mode given to mkdir.
    ASSERT_EQ(::chmod(At("sticky").c_str(), 01777), 0);
    Link("data/home", "home", 0);
    Link(At("rootonly"), "home/web1/to_rootonly", kWeb1);
    // Resolved from the link's real directory, data/home/web1, so it leads to data/home/web2.
    Link("../web2", "home/web1/to_web2", kWeb1);
    Link(At("home/web1/www"), "home/web1/to_www", kWeb1);
    Link("www", "home/web1/rel_www", kWeb1);
    // Three ".." climb from data/home/web1 to the fixture's root, and from there the path comes
    // back through root's `home` link.
    Link("../../../home/web1/site", "home/web1/up_and_back", kWeb1);
    // Points to itself, so following it can only end at the link limit.
    Link("loop", "home/web1/loop", kWeb1);
    Link(At("rootonly"), "sticky/planted", kWeb1);
    Link(At("home/web1"), "sticky/to_web1", kWeb1);
  }
  void TearDown() override {
    OsFileSystem fs;
    (void)fs.RemoveAll(root_);
  }

  std::string At(const std::string& rel) const { return root_ + "/" + rel; }
  // A failed assertion in a helper like this one returns from the helper alone; the failure is
  // recorded, but the calling test keeps running.
  void Dir(const std::string& rel, uid_t owner) {
    ASSERT_EQ(::mkdir(At(rel).c_str(), 0755), 0) << rel;
    ASSERT_EQ(::chown(At(rel).c_str(), owner, owner), 0) << rel;
  }
  void Link(const std::string& target, const std::string& rel, uid_t owner) {
    ASSERT_EQ(::symlink(target.c_str(), At(rel).c_str()), 0) << rel;
    // lchown changes the link itself; chown would hand its target to the tenant and spoil the
    // ownership being tested.
    ASSERT_EQ(::lchown(At(rel).c_str(), owner, owner), 0) << rel;
  }
  void File(const std::string& rel, const std::string& text, uid_t owner) {
    OsFileSystem fs;
    ASSERT_FALSE(WriteFile(fs, At(rel), text, 0644));
    ASSERT_EQ(::chown(At(rel).c_str(), owner, owner), 0) << rel;
  }
  // A failed read comes back as its message in angle brackets, so a mismatch shows the reason
  // instead of an empty text.
  std::string Read(const std::string& rel) {
    OsFileSystem fs;
    auto text = ReadFile(fs, At(rel));
    return text ? *text : "<" + text.error().Message() + ">";
  }
  // Entries of a directory whose name starts with a dot: leftover temporary files.
  int HiddenEntries(const std::string& rel) {
    OsFileSystem fs;
    auto entries = fs.ReadDir(At(rel));
    int n = 0;
    for (const auto& e : entries.value()) n += e.name.starts_with(".") ? 1 : 0;
    return n;
  }
  // Compares the device too, as inode numbers are unique only within one file system. The path is
  // followed through links, while the descriptor is taken as it is.
  static bool SameDir(int fd, const std::string& path) {
    struct stat a {
    }, b{};
    return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
           a.st_dev == b.st_dev;
  }

  std::string root_;
};

TEST_F(SafeFileTest, GuardedWalkFollowsOnlyLinksThatStayWithTheirOwner) {
  struct Case {
    const char* path;
    const char* lands_in;  // "" for a refusal
    int error = 0;         // errno of the refusal; 0 for kUnsafePath
  };
  // Traced for to_www: the link binds the walk to uid 1000, its target is walked from "/" with no
  // tenant through root's directories, and www, owned by uid 1000, matches at the end. to_rootonly
  // starts alike but ends at uid 0 and is refused.
  const Case cases[] = {
      {"home/web1/site", "data/home/web1/site"},  // root's link above the tenant
      {"home/web1/rel_www", "data/home/web1/www"},
      {"home/web1/to_www", "data/home/web1/www"},  // absolute, back through root's /home
      {"home/web1/up_and_back", "data/home/web1/site"},
      {"sticky/to_web1/site", "data/home/web1/site"},  // a tenant's link to their own place
      {"home/web1/../web2", "data/home/web2"},         // ".." taken on the text first
      {"home/web1/to_rootonly", ""},
      {"home/web1/to_web2", ""},
      {"home/web1/rootsub", ""},  // root's directory inside a tenant's
      {"sticky/planted", ""},     // a tenant's link in a shared sticky directory
      {"home/web1/missing", "", ENOENT},
      {"home/web1/loop", "", ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto dir = GuardedDir::Open(At(c.path));
    // The expected landing place is given by its real path under data/, so the comparison does not
    // depend on the links being tested.
    if (*c.lands_in != '\0') {
      ASSERT_TRUE(dir.ok()) << dir.error().Message();
      EXPECT_TRUE(SameDir(dir->Fd(), At(c.lands_in)));
    } else if (c.error != 0) {
      ASSERT_FALSE(dir.ok());
      const Errno* e = As<Errno>(dir.error());
      ASSERT_NE(e, nullptr) << dir.error().Message();
      EXPECT_EQ(e->code, c.error);
    } else {
      ASSERT_FALSE(dir.ok());
      EXPECT_TRUE(Is(dir.error(), kUnsafePath)) << dir.error().Message();
    }
  }
  // The refusal falls at the end of the link, before "x" is looked up: x does not exist, yet the
  // error is not ENOENT. The message names the link as the component that led out.
  EXPECT_EQ(GuardedDir::Open(At("home/web1/to_rootonly/x")).error().Message(),
            "unsafe path " + At("home/web1/to_rootonly/x") + ": " + At("home/web1/to_rootonly") +
                " leads from uid 1000 to uid 0");
}

// Covers a free name and three kinds of existing entry in a tenant's directory, and checks that
// the file a link pointed to keeps its content.
TEST_F(SafeFileTest, ReplacementTakesThePlaceOfWhateverStoodThere) {
  File("rootonly/victim", "precious", 0);
  File("data/home/web1/tenant_file", "tenant's", kWeb1);
  ASSERT_EQ(::mkfifo(At("data/home/web1/fifo").c_str(), 0644), 0);
  Link(At("rootonly/victim"), "data/home/web1/link", kWeb1);
  // Without the directory's sync, the file takes the place all the same.
  for (const auto& [name, synced] : std::vector<std::pair<const char*, bool>>{
           {"new", true}, {"tenant_file", false}, {"fifo", true}, {"link", false}}) {
    SCOPED_TRACE(name);
    const std::string path = At(std::string("home/web1/") + name);
    // Without the later chmod this mask would turn 0640 into 0600.
    const mode_t old_umask = ::umask(077);
    auto file = CreateOsReplacement(path, 0640);
    ::umask(old_umask);
    ASSERT_TRUE(file.ok()) << file.error().Message();
    ASSERT_FALSE((*file)->Write("fresh"));
    ASSERT_FALSE(synced ? (*file)->Commit() : (*file)->CommitUnsynced());
    struct stat st {};
    // lstat, so that a link left standing shows up as a link and not as the file behind it.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Read(std::string("home/web1/") + name), "fresh");
  }
  EXPECT_EQ(Read("rootonly/victim"), "precious");
  // A commit renames the temporary file, so no dotted name may remain.
  EXPECT_EQ(HiddenEntries("data/home/web1"), 0);
}

TEST_F(SafeFileTest, ReplacementNeverCommittedOrRefusedLeavesTheOldEntry) {
  File("data/home/web1/archive", "previous good", 0);
  {
    // The handle's scope ends without a commit, and its destructor unlinks the temporary file.
    auto file = CreateOsReplacement(At("home/web1/archive"), 0600);
    ASSERT_TRUE(file.ok());
    ASSERT_FALSE((*file)->Write("half"));
  }  // a failed write gives up here
  EXPECT_EQ(Read("home/web1/archive"), "previous good");

  Dir("data/home/web1/dir", kWeb1);
  File("data/home/web1/dir/inside", "kept", kWeb1);
  {
    // Creation succeeds because the entry at the target name is not examined; only the rename in
    // Commit runs into the directory.
    auto file = CreateOsReplacement(At("home/web1/dir"), 0600);
    ASSERT_TRUE(file.ok());
    const Error err = (*file)->Commit();
    const Errno* e = As<Errno>(err);
    ASSERT_NE(e, nullptr) << err.Message();
    EXPECT_TRUE(e->code == EISDIR || e->code == ENOTEMPTY) << err.Message();
  }
  EXPECT_EQ(Read("data/home/web1/dir/inside"), "kept");
  // Zero here shows that a failed rename also leaves the clean-up to the destructor.
  EXPECT_EQ(HiddenEntries("data/home/web1"), 0);

  auto refused = CreateOsReplacement(At("home/web1/to_rootonly/archive"), 0600);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), kUnsafePath));
  // The walk is refused before any temporary file is made, so nothing may appear in root's
  // directory.
  EXPECT_EQ(HiddenEntries("rootonly"), 0);
}

TEST_F(SafeFileTest, OwnFileIsOnlyRootsRegularFileWithOneName) {
  File("rootonly/own", "mine", 0);
  File("data/home/web1/theirs", "theirs", kWeb1);
  ASSERT_EQ(::mkfifo(At("rootonly/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(At("rootonly/own").c_str(), At("rootonly/link").c_str()), 0);
  File("rootonly/twice", "two names", 0);
  // Raises the link count to 2, which is refused although root owns both names.
  ASSERT_EQ(::link(At("rootonly/twice").c_str(), At("rootonly/twice2").c_str()), 0);

  auto own = OpenOsOwnFile(At("rootonly/own"));
  ASSERT_TRUE(own.ok()) << own.error().Message();
  char buf[8];
  // The buffer holds eight bytes, so a count of 4 is the whole of "mine" and not a cut-off read.
  EXPECT_EQ((*own)->Read(std::as_writable_bytes(std::span(buf))).value(), 4u);

  // Each entry fails a different check, in this order: owner, file type, link as last component,
  // link count.
  for (const char* rel :
       {"data/home/web1/theirs", "rootonly/fifo", "rootonly/link", "rootonly/twice"}) {
    SCOPED_TRACE(rel);
    auto file = OpenOsOwnFile(At(rel));
    ASSERT_FALSE(file.ok());
    EXPECT_TRUE(Is(file.error(), kUntrustedFile)) << file.error().Message();
  }
  // A missing file stays a system error, so callers can tell absence from distrust.
  EXPECT_TRUE(Is(OpenOsOwnFile(At("rootonly/missing")).error(), kNotExist));
  // The file itself would pass, being root's own; the tenant's link on the way to it is what gets
  // refused.
  EXPECT_TRUE(Is(OpenOsOwnFile(At("home/web1/to_rootonly/own")).error(), kUnsafePath));
}

TEST_F(SafeFileTest, RemovePlantedClearsTenantEntriesWithoutFollowingLinks) {
  OsFileSystem fs;
  File("rootonly/victim", "precious", 0);
  Dir("sticky/dir", kWeb1);
  File("sticky/dir/a", "a", kWeb1);
  Dir("sticky/dir/deeper", kWeb1);
  // Sits two levels down, so a removal that followed links while descending would reach root's
  // victim file.
  Link(At("rootonly"), "sticky/dir/deeper/out", kWeb1);
  ASSERT_EQ(::mkfifo(At("sticky/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::chown(At("sticky/fifo").c_str(), kWeb1, kWeb1), 0);
  // Takes in a full tree, a FIFO, a link and a name that does not exist, which must count as
  // cleared.
  for (const char* rel : {"sticky/dir", "sticky/fifo", "sticky/planted", "sticky/missing"}) {
    SCOPED_TRACE(rel);
    ASSERT_FALSE(RemovePlanted(fs, At(rel)));
    // Lstat would still find a dangling link, so its failure means that the name itself is gone.
    EXPECT_FALSE(fs.Lstat(At(rel)).ok());
  }
  EXPECT_EQ(Read("rootonly/victim"), "precious");

  // Root's own non-empty directory is no plant: it stays, and says why.
  const Error err = RemovePlanted(fs, At("rootonly"));
  // Root is a trusted owner, so the plain Remove is used, and it fails on a directory that still
  // has entries.
  EXPECT_TRUE(err);
  EXPECT_EQ(Read("rootonly/victim"), "precious");
}

}  // namespace
}  // namespace agent::base
