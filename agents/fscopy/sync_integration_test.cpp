// Whole runs of Sync on real trees (root: owners, device nodes).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

#include "agents/base/base_path_file_system.h"
#include "agents/base/file_system.h"
#include "agents/base/signals.h"
#include "agents/fscopy/sync.h"
#include "agents/fscopy/testing/temp_tree.h"

namespace agent::fscopy {
namespace {

using testing::Entry;
using Tree = std::map<std::string, std::string>;
using namespace std::chrono_literals;

// Searching resumes behind the inserted text, so a `to` that contains `from` is not expanded
// again: Replace("aa", "a", "ab") gives "aba", looks on from index 2, and ends with "abab". `from`
// must not be empty, since an empty string is found at every position and the loop would not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Rows of kScenarios fill this struct by position, so a new field belongs at the end, with a
// default, or the later values of existing rows shift. `name` is more than a label: the Scenarios
// test compares it to choose extra set-up for three rows, so renaming one of those silently drops
// its set-up.
struct Scenario {
  const char* name;
  std::vector<Entry> source;                      // built under SRC
  // With a value, even an empty one, BuildTree is called for DST. Without one nothing is built
  // there, which leaves the path free for the rows whose destination root is a file or a link.
  std::optional<std::vector<Entry>> destination;  // none: DST does not exist
  bool merge = false;
  std::vector<std::string> include = {};
  std::vector<std::string> exclude = {};
  // Maps a relative path to its kind, followed for files and links by a colon and the content or
  // target: "d", "f:x", "l:a/f", "p". An empty map means no entry may be found.
  Tree expected = {};      // the destination afterwards
  // Compared with the whole message, not searched for in it, so the text must match to the last
  // newline.
  std::string error = {};  // "" for success; @SRC, @DST and @OUT are replaced
  // Decides whether the source path is passed as "SRC/" or "SRC"; the destination is passed with a
  // slash in each row. The include rows depend on it: "." is refused with the slash, while "x/.."
  // without it selects the whole tree.
  bool source_trailing_slash = true;
  bool destination_untouched = false;  // DST must still not exist
};

// Sizes and times in the rows are chosen with care. "new" over "old" is 3 bytes against 3, so with
// equal times the old content must stay, and the next row changes nothing but the time to force a
// copy. "new!" is 4 bytes, so there the size alone makes the difference. In the exclusion row
// "a/b" matches and keeps "old!", while "d/" and "./d" are not cleaned to "d", so d is still
// copied.
const Scenario kScenarios[] = {
    {"copies into a missing destination",
     {{"a", 'd'}, {"a/f", 'f', "x"}, {"b", 'f', "yy"}, {"l", 'l', "a/f"}, {"e", 'd'}},
     std::nullopt,
     false,
     {},
     {},
     {{"a", "d"}, {"a/f", "f:x"}, {"b", "f:yy"}, {"l", "l:a/f"}, {"e", "d"}}},
    {"deletes what only the destination has",
     {{"a", 'f', "1"}, {"c", 'f', "3"}},
     std::vector<Entry>{{"b", 'f', "2"}, {"c", 'f', "3"}, {"old", 'd'}, {"old/x", 'f', "x"}},
     false,
     {},
     {},
     {{"a", "f:1"}, {"c", "f:3"}}},
    {"merge keeps what only the destination has and still replaces what differs",
     {{"a", 'f', "1"}, {"c", 'f', "new!"}},
     std::vector<Entry>{{"b", 'f', "2"}, {"c", 'f', "old"}},
     true,
     {},
     {},
     {{"a", "f:1"}, {"b", "f:2"}, {"c", "f:new!"}}},
    {"a file where the source has a directory is replaced",
     {{"x", 'd'}, {"x/f", 'f', "1"}},
     std::vector<Entry>{{"x", 'f', "file"}},
     false,
     {},
     {},
     {{"x", "d"}, {"x/f", "f:1"}}},
    {"a directory where the source has a file is replaced",
     {{"x", 'f', "f"}},
     std::vector<Entry>{{"x", 'd'}, {"x/y", 'd'}, {"x/y/z", 'f', "z"}},
     false,
     {},
     {},
     {{"x", "f:f"}}},
    {"a link planted where the source has a directory is removed, never followed",
     {{"x", 'd'}, {"x/f", 'f', "1"}},
     std::vector<Entry>{{"x", 'l', "@OUT"}},
     true,
     {},
     {},
     {{"x", "d"}, {"x/f", "f:1"}}},
    {"a link planted where the source has a file is replaced, never written through",
     {{"f", 'f', "data"}},
     std::vector<Entry>{{"f", 'l', "@OUT/victim"}},
     false,
     {},
     {},
     {{"f", "f:data"}}},
    {"equal size and time leave a file untouched",
     {{"f", 'f', "new"}},
     std::vector<Entry>{{"f", 'f', "old"}},
     false,
     {},
     {},
     {{"f", "f:old"}}},
    {"a different time replaces a file",
     {{"f", 'f', "new", 1600000001}},
     std::vector<Entry>{{"f", 'f', "old"}},
     false,
     {},
     {},
     {{"f", "f:new"}}},
    {"unchanged links are made again",
     {{"l", 'l', "t1"}},
     std::vector<Entry>{{"l", 'l', "t2"}},
     true,
     {},
     {},
     {{"l", "l:t1"}}},
    {"includes restrict both listings",
     {{"a", 'd'},
      {"a/b", 'd'},
      {"a/b/f", 'f', "1"},
      {"a/c", 'f', "c"},
      {"a/d", 'f', "d"},
      {"z", 'f', "z"}},
     std::vector<Entry>{{"q", 'f', "q"}, {"a", 'd'}, {"a/gone", 'f', "g"}},
     false,
     {"a/b", "a/c"},
     {},
     {{"a", "d"}, {"a/b", "d"}, {"a/b/f", "f:1"}, {"a/c", "f:c"}, {"a/gone", "f:g"}, {"q", "f:q"}}},
    {"an included name is taken whatever its kind",
     {{"a", 'f', "file"}, {"b", 'f', "x"}},
     std::nullopt,
     false,
     {"a/b"},
     {},
     {{"a", "f:file"}}},
    {"an include that cleans to the source means the whole tree",
     {{"a", 'f', "1"}},
     std::nullopt,
     false,
     {"x/.."},
     {},
     {{"a", "f:1"}},
     {},
     false},
    {"exclusions match exact relative paths only",
     {{"a", 'd'}, {"a/b", 'f', "1"}, {"a/c", 'f', "2"}, {"d", 'f', "3"}},
     std::vector<Entry>{{"a", 'd'}, {"a/b", 'f', "old!"}, {"d", 'f', "old"}},
     false,
     {},
     {"a/b", "d/", "./d"},
     {{"a", "d"}, {"a/b", "f:old!"}, {"a/c", "f:2"}, {"d", "f:3"}}},
    {"a named pipe where the source has a file is replaced, one the source lacks is left alone",
     {{"x", 'f', "file"}},
     std::vector<Entry>{{"x", 'p'}, {"y", 'p'}},
     false,
     {},
     {},
     {{"x", "f:file"}, {"y", "p"}}},
    {"a named pipe where the source has a directory is replaced by it",
     {{"x", 'd'}, {"x/f", 'f', "1"}, {"y", 'f', "y"}},
     std::vector<Entry>{{"x", 'p'}},
     false,
     {},
     {},
     {{"x", "d"}, {"x/f", "f:1"}, {"y", "f:y"}}},
    {"a named pipe of the source is not copied",
     {{"p", 'p'}, {"f", 'f', "1"}},
     std::vector<Entry>{{"p", 'f', "kept"}},
     false,
     {},
     {},
     {{"f", "f:1"}, {"p", "f:kept"}}},
    {"an include of . is outside a source that ends in a slash",
     {{"a", 'f', "1"}},
     std::nullopt,
     false,
     {"."},
     {},
     {},
     "path . is outside of the source directory",
     true,
     true},
    {"an include that escapes by prefix matches nothing",
     {{"a", 'f', "1"}},
     std::nullopt,
     false,
     {"../srcx"},
     {},
     {},
     {},
     false},
    {"a source that is a file",
     {{"file", 'f', "1"}},
     std::nullopt,
     false,
     {},
     {},
     {},
     "source is not a directory",
     false,
     true},
    {"a destination root that is a file is replaced by a directory",
     {{"a", 'f', "1"}},
     std::nullopt,
     false,
     {},
     {},
     {{"a", "f:1"}}},
    {"a destination root that is a link is refused",
     {{"a", 'f', "1"}},
     std::nullopt,
     false,
     {},
     {},
     {},
     "1 error(s) occurred during FS sync:\n\t* failed to open destination: destination @DST "
     "is a symbolic link; refusing to follow it\n\n"},
};

// Adds no trailing slashes, unlike the Scenarios test, and leaves the other members at their
// defaults; callers set Merge, Mapping or Unsynced on the result.
Parameters Params(const std::string& src, const std::string& dst) {
  Parameters p;
  p.Source = src;
  p.Destination = dst;
  return p;
}

// Pages of `path` still dirty in the page cache (not yet on disk), read through the file's
// mapping and /proc/kpageflags; -1 when that cannot be read (not root).
long DirtyPages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  ::fstat(fd, &st);
  const long page = ::sysconf(_SC_PAGESIZE);
  // The mapping shows the page cache's own pages, so the frames found below are the ones whose
  // dirty bit matters. It stays valid after the descriptor is closed. An empty file cannot be
  // mapped, so it gives -1, not 0.
  void* map = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return -1;
  const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  const int flags = ::open("/proc/kpageflags", O_RDONLY | O_CLOEXEC);
  // Starting at -1 when either table cannot be opened makes the loop below run zero times, while
  // the clean-up after it still happens.
  long dirty = pagemap < 0 || flags < 0 ? -1 : 0;
  for (off_t at = 0; dirty >= 0 && at < st.st_size; at += page) {
    // Reading one byte faults the page into this process; until then its pagemap entry holds no
    // frame number. `volatile` keeps the compiler from dropping a read whose value is not used.
    const volatile char touched = static_cast<const char*>(map)[at];
    (void)touched;
    // Both tables hold one 8-byte entry per page. With 4096-byte pages, address 0x7f0000003000 is
    // virtual page 0x7f0000003, and its entry starts at that number times 8 in pagemap.
    const auto vpage = (reinterpret_cast<std::uintptr_t>(map) + at) / page;
    // The low 55 bits of a pagemap entry are the frame number. The kernel shows it as zero to a
    // process without the privilege, so zero is taken as "cannot be read" and not as a frame.
    constexpr std::uint64_t kFrameMask = (1ULL << 55) - 1;
    constexpr std::uint64_t kDirty = 1ULL << 4;  // KPF_DIRTY
    std::uint64_t entry = 0;
    std::uint64_t kflags = 0;
    // Two lookups in a row: the virtual page gives the frame in pagemap, the frame gives the flags
    // in kpageflags. If one fails, the count so far is thrown away and -1 ends the loop, so a
    // partial count cannot pass for a full one.
    if (::pread(pagemap, &entry, 8, static_cast<off_t>(vpage * 8)) != 8 ||
        (entry & kFrameMask) == 0 ||
        ::pread(flags, &kflags, 8, static_cast<off_t>((entry & kFrameMask) * 8)) != 8) {
      dirty = -1;
    } else if (kflags & kDirty) {
      ++dirty;
    }
  }
  if (pagemap >= 0) ::close(pagemap);
  if (flags >= 0) ::close(flags);
  ::munmap(map, static_cast<std::size_t>(st.st_size));
  return dirty;
}

// Whether `path` lies on a tmpfs, where no page ever waits for a disk.
bool OnTmpfs(const std::string& path) {
  struct statfs where {};
  // A path that statfs cannot read counts as not on a tmpfs, so the calling test goes on instead
  // of being skipped.
  return ::statfs(path.c_str(), &where) == 0 && where.f_type == TMPFS_MAGIC;
}

// gtest builds a new fixture for each test, so no test sees another's trees. `tmp_` is set up
// before the members of derived fixtures, which InterruptedSyncTest relies on for its paths.
class SyncTest : public ::testing::Test {
 protected:
  base::OsFileSystem fs_;
  testing::TempDir tmp_;
};

TEST_F(SyncTest, Scenarios) {
  for (const Scenario& c : kScenarios) {
    // Adds the row's name to any failure reported in this pass of the loop; without it a failed
    // check would not tell which row it belongs to.
    SCOPED_TRACE(c.name);
    // All rows run inside one test, so the fixture's directory would carry one row's leftovers
    // into the next.
    testing::TempDir tmp;
    const std::string src = tmp / "src";
    const std::string dst = tmp / "dst";
    const std::string out = tmp / "out";  // outside both trees: must stay empty
    ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
    std::vector<Entry> source = c.source;
    std::string source_path = src;
    // The tree is still built as a directory at SRC holding "file"; just the path handed to Sync
    // points at the file itself.
    if (std::string(c.name) == "a source that is a file") source_path = src + "/file";
    testing::BuildTree(src, source);
    if (c.destination) {
      std::vector<Entry> d = *c.destination;
      // Works on a copy because the table is const and the outside directory differs from row to
      // row.
      for (Entry& e : d) e.data = Replace(e.data, "@OUT", out);
      testing::BuildTree(dst, d);
    }
    // These two steps need a DST that does not exist yet, which is why their rows have no
    // destination entries.
    if (std::string(c.name).starts_with("a destination root that is a file")) {
      testing::WriteFileAt(dst, "in the way");
    }
    if (std::string(c.name).starts_with("a destination root that is a link")) {
      ASSERT_EQ(::symlink(out.c_str(), dst.c_str()), 0);
    }
    Parameters p;
    p.Source = source_path + (c.source_trailing_slash ? "/" : "");
    p.Destination = dst + "/";
    p.Merge = c.merge;
    p.Include = c.include;
    p.Exclude = c.exclude;
    const base::Error err = Sync(base::Context::Background(), fs_, p);
    // Done after `p` is filled, because the message quotes the path as it was passed: with DST at
    // /t/dst, "@DST" becomes "/t/dst/", slash included.
    std::string want_error = Replace(Replace(c.error, "@DST", p.Destination), "@SRC", p.Source);
    EXPECT_EQ(err.Message(), want_error);
    // Catches a write through a planted link. "@OUT/victim" names a file that does not exist, so
    // following that link would create it here.
    EXPECT_TRUE(testing::ReadTree(out).empty()) << "something was written outside";
    if (c.destination_untouched) {
      struct stat st {};
      // lstat and not stat, so that a dangling link left at DST would also count as something
      // created.
      EXPECT_NE(::lstat(dst.c_str(), &st), 0);
      continue;
    }
    if (std::string(c.name).starts_with("a destination root that is a link")) continue;
    EXPECT_EQ(testing::ReadTree(dst), c.expected);
    // The source is never changed.
    EXPECT_EQ(testing::ReadTree(src).size(), c.source.size());
  }
}

// Needs root, for the owners and the device node. The ids are picked so that mapped and unmapped
// ones meet in one entry: d/f has user 500 (mapped) and group 100 (not), d has user 600 (not) and
// group 500 (mapped).
TEST_F(SyncTest, CarriesModesTimesAndMappedOwners) {
  const std::string src = tmp_ / "src";
  const std::string dst = tmp_ / "dst";
  testing::BuildTree(src,
                     {{"d", 'd'}, {"d/f", 'f', "content"}, {"s", 'f', "suid"}, {"l", 'l', "d/f"}});
  ASSERT_EQ(::chmod((src + "/d/f").c_str(), 0640), 0);
  ASSERT_EQ(::chmod((src + "/s").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((src + "/d").c_str(), 0710), 0);
  ASSERT_EQ(::chown((src + "/d/f").c_str(), 500, 100), 0);
  // lchown changes the link itself; chown would follow it and overwrite the owner of d/f set just
  // above.
  ASSERT_EQ(::lchown((src + "/l").c_str(), 500, 500), 0);
  ASSERT_EQ(::chown((src + "/d").c_str(), 600, 500), 0);
  testing::SetMtime(src + "/d/f", 1500000000, 123456789);
  // Set after d/f exists, since creating an entry in a directory moves the directory's time. The
  // device node below is made in the root of the source, so it does not disturb this one.
  testing::SetMtime(src + "/d", 1400000000, 5);
  ASSERT_EQ(::mknod((src + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  // mknod's mode is cut by the umask, for example 0666 to 0644 under 022, so the exact mode is set
  // separately.
  ASSERT_EQ(::chmod((src + "/null").c_str(), 0666), 0);

  Parameters p;
  p.Source = src;
  p.Destination = dst;
  p.Mapping = UserGroupMapping{{500, 1001}, {500, 1001}};
  ASSERT_FALSE(Sync(base::Context::Background(), fs_, p));

  const struct stat f = testing::Lstat(dst + "/d/f");
  // The mask keeps the permission, set-id and sticky bits and drops the file type, which shares
  // st_mode.
  EXPECT_EQ(f.st_mode & 07777, 0640u);
  EXPECT_EQ(f.st_uid, 1001u);
  EXPECT_EQ(f.st_gid, 100u);
  EXPECT_EQ(f.st_mtim.tv_sec, 1500000000);
  // 123456789 ns is cut to 123456 microseconds, not rounded: rounding would give 123457000.
  EXPECT_EQ(f.st_mtim.tv_nsec, 123456000);  // microseconds kept
  const struct stat s = testing::Lstat(dst + "/s");
  EXPECT_EQ(s.st_mode & 07777, 0755u);  // set-user-id is not carried over
  const struct stat d = testing::Lstat(dst + "/d");
  EXPECT_EQ(d.st_mode & 07777, 0710u);
  EXPECT_EQ(d.st_uid, 600u);
  EXPECT_EQ(d.st_gid, 1001u);
  // Making d/f inside d moves d's time, so this holds only if the run sets the directory's time
  // after it has filled the directory.
  EXPECT_EQ(d.st_mtim.tv_sec, 1400000000);
  const struct stat l = testing::Lstat(dst + "/l");
  EXPECT_EQ(l.st_uid, 1001u);  // links get their source owner, mapped
  EXPECT_EQ(l.st_gid, 1001u);
  const struct stat n = testing::Lstat(dst + "/null");
  EXPECT_TRUE(S_ISCHR(n.st_mode));
  EXPECT_EQ(n.st_rdev, makedev(1, 3));
  EXPECT_EQ(n.st_mode & 07777, 0666u);

  // A second run over an unchanged tree keeps the directory's mode even when the destination's
  // differs, and sets only its owner.
  ASSERT_EQ(::chmod((dst + "/d").c_str(), 0700), 0);
  ASSERT_EQ(::chown((dst + "/d").c_str(), 0, 0), 0);
  // A mode change leaves size and modification time alone, so the file still counts as equal. The
  // source keeps the 789 ns that the copy lost, so the comparison must also ignore anything finer
  // than a microsecond, or the file would be copied again and get mode 0640.
  ASSERT_EQ(::chmod((dst + "/d/f").c_str(), 0600), 0);
  ASSERT_FALSE(Sync(base::Context::Background(), fs_, p));
  EXPECT_EQ(testing::Lstat(dst + "/d").st_mode & 07777, 0700u);
  EXPECT_EQ(testing::Lstat(dst + "/d").st_uid, 600u);
  EXPECT_EQ(testing::Lstat(dst + "/d/f").st_mode & 07777, 0600u);  // equal file untouched
}

TEST_F(SyncTest, ReplacedFileIsANewInodeAndHardLinksBecomeCopies) {
  const std::string src = tmp_ / "src";
  const std::string dst = tmp_ / "dst";
  testing::BuildTree(src, {{"a", 'f', "same"}});
  ASSERT_EQ(::link((src + "/a").c_str(), (src + "/b").c_str()), 0);
  testing::BuildTree(dst, {{"a", 'f', "older content"}});
  // `keep` is a second name for the inode now at dst/a. Were the run to write into that file
  // instead of putting a new one in its place, the content seen through `keep` would change too.
  ASSERT_EQ(::link((dst + "/a").c_str(), (tmp_ / "keep").c_str()), 0);
  Parameters p = Params(src, dst);
  ASSERT_FALSE(Sync(base::Context::Background(), fs_, p));
  EXPECT_EQ(testing::ReadFileAt(tmp_ / "keep"), "older content");
  // The source's a and b share one inode. Their copies must not, so a later write to one leaves
  // the other as it is.
  EXPECT_NE(testing::Lstat(dst + "/a").st_ino, testing::Lstat(dst + "/b").st_ino);
  EXPECT_EQ(testing::ReadFileAt(dst + "/b"), "same");
}

// Sets or clears the immutable flag (root; ext4 and most other file systems).
void SetImmutable(const std::string& path, bool on) {
  // O_DIRECTORY limits this helper to directories; opening a regular file this way fails.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  testing::Check(fd >= 0, "open " + path);
  int flags = 0;
  testing::Check(::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0, "get flags " + path);
  // FS_IOC_SETFLAGS replaces the whole set, so the flags are read first and a single bit is
  // changed; writing that bit alone would clear the others.
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  testing::Check(::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0, "set flags " + path);
  ::close(fd);
}

TEST_F(SyncTest, TwoErrorsAreListedEachOnItsOwnLine) {
  const std::string src = tmp_ / "src";
  const std::string dst = tmp_ / "dst";
  testing::BuildTree(src, {{"a", 'd'}, {"a/x", 'f', "1"}, {"b", 'd'}, {"b/x", 'f', "2"}});
  testing::BuildTree(dst, {{"a", 'd'}, {"b", 'd'}});
  // An immutable directory refuses new entries with EPERM even to root. Both directories exist
  // already, so what fails is making the copy of each x inside them.
  SetImmutable(dst + "/a", true);
  SetImmutable(dst + "/b", true);
  const base::Error err = Sync(base::Context::Background(), fs_, Params(src, dst));
  // Cleared before the first check, because an immutable directory cannot be emptied and would
  // outlive the test's clean-up.
  SetImmutable(dst + "/a", false);
  SetImmutable(dst + "/b", false);
  // Both files are called x, so the two entries read the same and the expected message does not
  // depend on which worker fails first.
  const std::string one = "OpenAt x: operation not permitted";
  EXPECT_EQ(err.Message(),
            "2 error(s) occurred during FS sync:\n\t* " + one + "\n\t* " + one + "\n\n");
  const auto* list = base::As<SyncErrors>(err);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->errors.size(), 2u);
}

TEST_F(SyncTest, MissingSourceAndUnsupportedFileSystem) {
  EXPECT_EQ(Sync(base::Context::Background(), fs_, Params(tmp_ / "nope", tmp_ / "dst")).Message(),
            "source directory doesn't exist");
  // What counts here is the name: the expected message carries it, and not the "x" that the
  // reading methods return.
  struct Named final : public base::FileSystem {
    std::string Name() const override { return "MemMapFs"; }
    base::Result<std::unique_ptr<base::File>> OpenFile(const std::string&, int, mode_t) override {
      return base::NewError("x");
    }
    base::Result<base::FileInfo> Stat(const std::string&) override { return base::NewError("x"); }
    base::Result<base::FileInfo> Lstat(const std::string&) override { return base::NewError("x"); }
    base::Error Mkdir(const std::string&, mode_t) override { return {}; }
    base::Error MkdirAll(const std::string&, mode_t) override { return {}; }
    base::Error Remove(const std::string&) override { return {}; }
    base::Error RemoveAll(const std::string&) override { return {}; }
    base::Error Rename(const std::string&, const std::string&) override { return {}; }
    base::Error Chmod(const std::string&, mode_t) override { return {}; }
    base::Error Chown(const std::string&, uid_t, gid_t) override { return {}; }
    base::Result<std::vector<base::FileInfo>> ReadDir(const std::string&) override {
      return base::NewError("x");
    }
    base::Result<std::string> ReadLink(const std::string&) override { return base::NewError("x"); }
    base::Result<std::string> RealPath(const std::string&) override { return base::NewError("x"); }
  } other;
  EXPECT_EQ(Sync(base::Context::Background(), other, Params("/a", "/b")).Message(),
            "unsupported file system kind: MemMapFs");
}

TEST_F(SyncTest, BasePathFileSystemResolvesBothRootsUnderItsBase) {
  testing::BuildTree(tmp_ / "src", {{"a", 'f', "1"}});
  base::BasePathFileSystem based(tmp_.path());
  ASSERT_FALSE(Sync(base::Context::Background(), based, Params("/src/", "/dst/")));
  EXPECT_EQ(testing::ReadTree(tmp_ / "dst"), (Tree{{"a", "f:1"}}));
  // "/../x" climbs out of the base, so resolving the source fails before anything is copied. Just
  // the prefix is compared, since the rest is the resolver's own text.
  EXPECT_TRUE(Sync(base::Context::Background(), based, Params("/../x", "/dst"))
                  .Message()
                  .starts_with("failed to resolve source path: "));
}

// Copies are on disk when the run ends, but for the names the caller syncs itself, which are
// still copied whole with their metadata.
TEST_F(SyncTest, CopiesAreSyncedButForTheNamesLeftToTheCaller) {
  if (OnTmpfs(tmp_.path())) GTEST_SKIP() << "the page cache is the storage of a tmpfs";
  const std::string src = tmp_ / "src";
  const std::string dst = tmp_ / "dst";
  // 1 MiB spans 256 pages of 4 KiB, and DirtyPages must find none of them waiting.
  const std::string big(1 << 20, 'x');
  testing::BuildTree(src,
                     {{"t.frm", 'f', big}, {"t.ibd", 'f', big}, {"d", 'd'}, {"d/t.ibd", 'f', big}});
  testing::SetMtime(src + "/t.ibd", 1500000000, 0);
  Parameters p = Params(src, dst);
  // Names are relative to the source root and compared whole: this one covers the t.ibd at the top
  // and not d/t.ibd.
  p.Unsynced = {"t.ibd"};
  ASSERT_FALSE(Sync(base::Context::Background(), fs_, p));

  for (const char* synced : {"/t.frm", "/d/t.ibd"}) {  // a deeper name is not the one left
    const long dirty = DirtyPages(dst + synced);
    // A skip returns from the test, so the checks after the loop do not run either.
    if (dirty < 0) GTEST_SKIP() << "no page flags to read";
    EXPECT_EQ(dirty, 0) << synced;
  }
  // Whether this file has reached the disk is not checked, as the kernel may write its pages back
  // by itself at any moment. The content and time must be right in either case.
  EXPECT_EQ(testing::ReadFileAt(dst + "/t.ibd"), big);
  EXPECT_EQ(testing::Lstat(dst + "/t.ibd").st_mtim.tv_sec, 1500000000);
}

// Without names left to the caller, every copy, at every depth, is on disk when the run ends,
// also those the last jobs wrote.
TEST_F(SyncTest, EveryCopyIsOnDiskWhenTheRunEnds) {
  if (OnTmpfs(tmp_.path())) GTEST_SKIP() << "the page cache is the storage of a tmpfs";
  const std::string src = tmp_ / "src";
  const std::string dst = tmp_ / "dst";
  std::vector<Entry> tree;
  std::vector<std::string> files;
  for (const std::string dir : {"a", "a/b", "a/b/c", "d"}) {
    tree.push_back({dir, 'd'});
    for (int f = 0; f < 8; ++f) {
      files.push_back(dir + "/f" + std::to_string(f));
      // Sizes run from 65536 to 65543 bytes: f0 fills exactly 16 pages of 4 KiB, and the others
      // end in a 17th page holding 1 to 7 bytes, so a partly filled last page is checked too.
      tree.push_back({files.back(), 'f', std::string(64 * 1024 + f, 'x')});
    }
  }
  testing::BuildTree(src, tree);
  ASSERT_FALSE(Sync(base::Context::Background(), fs_, Params(src, dst)));
  for (const std::string& f : files) {
    const long dirty = DirtyPages(dst + "/" + f);
    if (dirty < 0) GTEST_SKIP() << "no page flags to read";
    EXPECT_EQ(dirty, 0) << f;
  }
}

TEST_F(SyncTest, CancelledBeforeTheRunReturnsBareCancellation) {
  const std::string src = tmp_ / "src";
  testing::BuildTree(src, {{"a", 'f', "1"}});
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Cancelled beforehand, the run returns the context's own error and not the "error(s) occurred"
  // list that a run stopped midway gives, and it must not create the destination.
  const base::Error err = Sync(ctx, fs_, Params(src, tmp_ / "dst"));
  EXPECT_TRUE(base::Is(err, base::kCanceled));
  EXPECT_EQ(err.Message(), "context canceled");
  struct stat st {};
  EXPECT_NE(::lstat((tmp_ / "dst").c_str(), &st), 0);
}

// Cancelling in the middle of a run gives exactly one interruption entry, never success.
TEST_F(SyncTest, CancelledRunReportsOneInterruption) {
  const std::string src = tmp_ / "src";
  std::vector<Entry> tree;
  // 40 directories of 100 files make 4000 copies, enough work to be still under way when the other
  // thread sees the first directory and cancels.
  for (int d = 0; d < 40; ++d) {
    const std::string dir = "d" + std::to_string(d);
    tree.push_back({dir, 'd'});
    for (int f = 0; f < 100; ++f) tree.push_back({dir + "/f" + std::to_string(f), 'f', "data"});
  }
  testing::BuildTree(src, tree);
  // The moment of the cancel differs from attempt to attempt, so several are made. Each has its
  // own destination; in a used one d0 would exist from the start and the cancel would come at
  // once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string dst = tmp_ / ("dst" + std::to_string(attempt));
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    // The init-capture gives the thread its own copy of `cancel`, which comes from a structured
    // binding and cannot portably be captured directly.
    std::thread canceller([&, cancel = cancel] {
      struct stat st {};
      while (::lstat((dst + "/d0").c_str(), &st) != 0) std::this_thread::yield();
      cancel();
    });
    const base::Error err = Sync(ctx, fs_, Params(src, dst));
    // Joined before the first ASSERT, which returns on failure: destroying a thread that is still
    // joinable ends the whole process.
    canceller.join();
    ASSERT_TRUE(err) << "a cancelled run reported success";
    const std::string text = err.Message();
    std::size_t count = 0;
    // Counts occurrences in the whole message, so an interruption reported once per worker, or
    // once per pending job, would show as more than one.
    for (auto at = text.find("interrupted"); at != std::string::npos;
         at = text.find("interrupted", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << text;
    EXPECT_NE(text.find("* file system synchronisation was interrupted: context canceled"),
              std::string::npos)
        << text;
  }
}

// The unfinished copies (kTempFilePrefix) below `root`.
std::vector<std::string> UnfinishedCopies(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  // With an error_code the walk does not throw: a root that does not exist yields an empty list.
  // The test of the killed run depends on this, as its loop asks before the first copy has made
  // the destination.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(kTempFilePrefix)) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// A tree copy of many small files, run by a child the test stops while copies are in flight.
class InterruptedSyncTest : public SyncTest, public ::testing::WithParamInterface<int> {
 protected:
  // 10,000 files of 1 KiB in a single directory keep a run busy long enough for a signal to land
  // in the middle of it.
  void SetUp() override {
    std::vector<Entry> tree = {{"big", 'd'}};
    for (int f = 0; f < 10'000; ++f) {
      tree.push_back({"big/f" + std::to_string(f), 'f', std::string(1024, 'c')});
    }
    testing::BuildTree(src_, tree);
  }
  Parameters Merging() const {
    Parameters p = Params(src_, dst_);
    p.Merge = true;  // as a plain restore runs
    return p;
  }
  // Runs Sync in a child stopped by SIGINT or SIGTERM as the agents are (a cancelled context),
  // sends it `signo` a tenth of the way in (names are copied in byte order, and "big/f2" comes
  // after the thousand-odd "big/f1…"), and gives its wait status.
  int RunAndSignal(int signo) {
    const pid_t child = ::fork();
    // The child leaves through _exit, so it runs neither the fixture's destructors nor the rest of
    // the test suite; both belong to the parent.
    if (child == 0) {
      // One processor: a directory's check then makes its copies' files faster than the copy
      // workers fill them, and many wait unstarted when the signal comes.
      cpu_set_t one;
      CPU_ZERO(&one);
      // Set before Sync starts its workers, because new threads inherit the affinity mask and the
      // pools are sized from it.
      CPU_SET(0, &one);
      (void)::sched_setaffinity(0, sizeof(one), &one);
      // Done in the child, after the fork, so the test process keeps its own signal handling.
      base::InstallSignalHandling();
      auto [ctx, stop] = base::NotifyContext(base::Context::Background());
      base::OsFileSystem fs;
      // The result becomes the exit code, 1 for an error and 0 for success, which lets the caller
      // tell a run that was stopped from one that finished before the signal.
      const bool failed = static_cast<bool>(Sync(ctx, fs, Merging()));
      stop();
      ::_exit(failed ? 1 : 0);
    }
    int status = 0;
    // In byte order f0 comes first, then the 1 + 10 + 100 + 1000 = 1111 names that start with f1,
    // then f2. Its appearance therefore means that about 1100 of the 10,000 files are done.
    const std::string tenth = dst_ + "/big/f2";
    // 200,000 waits of 50 microseconds bound the polling to roughly ten seconds or somewhat more;
    // after that the signal is sent whether or not the file has appeared.
    for (int i = 0; i < 200'000 && !std::filesystem::exists(tenth); ++i) {
      // A child that ended early is reaped here and its status returned at once. Going on would
      // send the signal to a process id that is no longer the child's.
      if (::waitpid(child, &status, WNOHANG) == child) return status;
      std::this_thread::sleep_for(50us);
    }
    ::kill(child, signo);
    ::waitpid(child, &status, 0);
    return status;
  }

  // Initialised from `tmp_` of the base class, which is built first, and ready before SetUp uses
  // them.
  std::string src_ = tmp_ / "src";
  std::string dst_ = tmp_ / "dst";
};

// Stopped by a signal, the run removes each unfinished copy it made before it ends.
TEST_P(InterruptedSyncTest, AStoppedRunLeavesNoUnfinishedCopy) {
  const int status = RunAndSignal(GetParam());
  // The child must end by its own exit. Death by the signal's default action would mean the
  // context never saw it and nothing was cleaned up.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  ASSERT_EQ(WEXITSTATUS(status), 1) << "the copy ended before the signal";
  EXPECT_EQ(UnfinishedCopies(dst_), std::vector<std::string>());
}

// The suffixes name the two runs in the test list; gtest requires them to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Signals, InterruptedSyncTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "Int" : "Term"; });

// A killed run cleans up nothing; the next run, though it merges, removes what it left.
TEST_F(InterruptedSyncTest, TheRunAfterAKilledOneRemovesItsUnfinishedCopies) {
  // A kill between two files leaves none: then the copy is tried again from the start.
  for (int attempt = 0; attempt < 5 && UnfinishedCopies(dst_).empty(); ++attempt) {
    // Without this a retry would find big/f2 from the attempt before, and RunAndSignal would kill
    // the child before it had copied anything.
    std::filesystem::remove_all(dst_);
    // The signal is passed directly because a TEST_F has no parameter, even on this fixture:
    // GetParam() works in the TEST_P tests alone.
    const int status = RunAndSignal(SIGKILL);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the copy ended before the kill";
  }
  ASSERT_FALSE(UnfinishedCopies(dst_).empty()) << "no kill left anything to clean";
  const base::Error err = Sync(base::Context::Background(), fs_, Merging());
  // Merging keeps names that the source lacks, so the leftovers can vanish here only by the
  // clean-up of unfinished copies and not by ordinary deletion.
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(UnfinishedCopies(dst_), std::vector<std::string>());
  EXPECT_EQ(testing::ReadTree(dst_), testing::ReadTree(src_));
}

// An unfinished copy that a live run still holds (its flock) is its own, and stays; only a
// regular file of the name counts as one.
TEST_F(SyncTest, AnUnfinishedCopyALiveRunHoldsStays) {
  const std::string src = tmp_ / "src";
  const std::string dst = tmp_ / "dst";
  testing::BuildTree(src, {{"a", 'f', "1"}});
  const std::string held = dst + "/" + kTempFilePrefix + "held00";
  const std::string left = dst + "/" + kTempFilePrefix + "left00";
  const std::string dir = dst + "/" + kTempFilePrefix + "dir000";
  // BuildTree takes names relative to its root, so the destination path and the slash after it
  // (the + 1) are cut off again.
  testing::BuildTree(dst, {{held.substr(dst.size() + 1), 'f', "live"},
                           {left.substr(dst.size() + 1), 'f', "dead"},
                           {dir.substr(dst.size() + 1), 'd'}});
  const int fd = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file description and not to the process, so Sync, opening the file
  // anew, meets this lock as it would one held by another process. That lets a single process play
  // both the live run and the later one.
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  Parameters p = Params(src, dst);
  // Without merging, `left` could also disappear as a name the source does not have, and the test
  // would prove nothing about the clean-up.
  p.Merge = true;
  ASSERT_FALSE(Sync(base::Context::Background(), fs_, p));
  EXPECT_TRUE(std::filesystem::exists(held));
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  ::close(fd);
  // Closing the descriptor dropped the lock, so the same file now counts as abandoned and this
  // second run must remove it.
  ASSERT_FALSE(Sync(base::Context::Background(), fs_, p));
  EXPECT_FALSE(std::filesystem::exists(held));
}

// A small ext4 of its own, mounted (loop) at `at` in this test's mount namespace; `options` go to
// mount. False when the tools failed.
bool MountExt4(const std::string& image, std::size_t mib, const std::string& at,
               const std::string& options = "") {
  const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  // Extending by ftruncate makes a sparse file: 96 MiB is 100,663,296 bytes in size but takes up
  // almost no storage until something is written.
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(mib) << 20) != 0) return false;
  ::close(fd);
  const std::string mkfs = "mkfs.ext4 -q -F -O ^has_journal -E nodiscard " + image;
  // Further options join "loop" behind a comma, for example "-o loop,errors=continue"; when there
  // are none the comma must be left out too.
  const std::string mount =
      "mount -o loop" + (options.empty() ? "" : "," + options) + " " + image + " " + at;
  // The mount is tried only after mkfs returned 0. Output of both is discarded, so a missing tool
  // shows just as false.
  return std::system((mkfs + " >/dev/null 2>&1").c_str()) == 0 &&
         std::system((mount + " >/dev/null 2>&1").c_str()) == 0;
}

class MountedSyncTest : public SyncTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    // From here on mounts are made in a namespace of this thread's own, which the workers Sync
    // starts later inherit. It must come before the next step, which would otherwise change the
    // host's mounts.
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    // A new namespace still shares mount events with the one it was copied from. Making the whole
    // tree private, submounts included, keeps the tests' mounts from appearing on the host.
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  }
  void TearDown() override { TEST_SetFileSystemFlush(nullptr); }
};

// A file system mounted inside the destination gets its copies flushed too, not only the
// destination root's.
TEST_F(MountedSyncTest, CopiesOnAMountInsideTheDestinationAreOnDisk) {
  if (OnTmpfs(tmp_.path())) GTEST_SKIP() << "the page cache is the storage of a tmpfs";
  const std::string src = tmp_ / "src";
  const std::string dst = tmp_ / "dst";
  std::vector<Entry> tree = {{"top", 'f', "x"}, {"nested", 'd'}, {"nested/deeper", 'd'}};
  std::vector<std::string> files;
  for (int f = 0; f < 32; ++f) {
    // Odd numbers go to nested/ and even ones to nested/deeper/, so both the mount's root and a
    // directory that Sync makes inside it receive copies. The 32 files of just under 1 MiB fit the
    // 96 MiB image.
    files.push_back((f % 2 ? "nested/f" : "nested/deeper/f") + std::to_string(f));
    tree.push_back({files.back(), 'f', std::string((1 << 20) - f, 'n')});
  }
  testing::BuildTree(src, tree);
  ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
  // Made beforehand because it serves as the mount point. "top" lands on the outer file system, so
  // the run writes to two file systems and must flush both.
  ASSERT_EQ(::mkdir((dst + "/nested").c_str(), 0755), 0);
  ASSERT_TRUE(MountExt4(tmp_ / "nested.img", 96, dst + "/nested"));
  Parameters p = Params(src, dst);
  p.Merge = true;  // the mount's own lost+found stays
  ASSERT_FALSE(Sync(base::Context::Background(), fs_, p));
  for (const std::string& f : files) {
    const long dirty = DirtyPages(dst + "/" + f);
    if (dirty < 0) GTEST_SKIP() << "no page flags to read";
    EXPECT_EQ(dirty, 0) << f;
  }
}

// A destination file system too small for the new content: the run fails, and every file it
// could not copy whole is still the one that stood there, never a cut-short or empty copy; no
// unfinished copy is left beside them.
TEST_F(MountedSyncTest, AFullFileSystemLeavesTheLiveFilesAsTheyWere) {
  const std::string src = tmp_ / "src";
  const std::string dst = tmp_ / "dst";
  const std::string live_big(1 << 20, 'l');
  testing::BuildTree(src, {{"site", 'd'},
                           {"site/big.bin", 'f', std::string(3 << 20, 'b')},
                           {"site/index.html", 'f', "backup index"}});
  ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
  // Mounted before the live files are built, so they take up its space: 1 MiB of the 2 MiB goes to
  // the live big.bin, and the 3 MiB replacement cannot fit beside it.
  ASSERT_EQ(::mount("tmpfs", dst.c_str(), "tmpfs", 0, "size=2m"), 0);
  testing::BuildTree(
      dst,
      {{"site", 'd'}, {"site/big.bin", 'f', live_big}, {"site/index.html", 'f', "live index"}});
  const base::Error err = Sync(base::Context::Background(), fs_, Params(src, dst));
  EXPECT_TRUE(err) << "a copy that did not fit passed as good";
  EXPECT_EQ(testing::ReadFileAt(dst + "/site/big.bin"), live_big);
  const std::string index = testing::ReadFileAt(dst + "/site/index.html");
  // The short index may be copied before the space runs out or fail after it, depending on how the
  // workers run. Either whole version is right; a cut or empty file is not.
  EXPECT_TRUE(index == "live index" || index == "backup index") << index;
  for (const auto& entry : std::filesystem::directory_iterator(dst + "/site")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(kTempFilePrefix)) << entry.path();
  }
  ::umount2(dst.c_str(), MNT_DETACH);
}

// A flush of the destination's file system that fails fails the run, naming the destination.
TEST_F(MountedSyncTest, AFailedFileSystemFlushFailsTheRun) {
  const std::string src = tmp_ / "src";
  const std::string dst = tmp_ / "dst";
  testing::BuildTree(src, {{"a", 'f', "1"}, {"d", 'd'}, {"d/b", 'f', "2"}});
  // A lambda without captures converts to the plain function pointer the hook takes. It keeps the
  // syncfs contract by setting errno before it returns -1.
  TEST_SetFileSystemFlush([](int) {
    errno = EIO;
    return -1;
  });
  const base::Error err = Sync(base::Context::Background(), fs_, Params(src, dst));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("* failed to sync destination file system: syncfs " + dst + ": "),
            std::string::npos)
      << err.Message();
  // The flush comes after the last job, so its failure is reported but takes no finished copy
  // back.
  EXPECT_EQ(testing::ReadFileAt(dst + "/d/b"), "2");
}

// Before Linux 5.8 syncfs reports no write-back error (the stand-in flush below behaves so): a
// copy whose pages could not be written still fails the run, by its own name. The destination's
// device is a loop over a file on a tmpfs too small for it, so write-back fails part-way.
TEST_F(MountedSyncTest, AFailedWritebackFailsTheRunWhatSyncfsReports) {
  const std::string src = tmp_ / "src";
  const std::string dst = tmp_ / "dst";
  const std::string backing = tmp_ / "backing";
  std::vector<Entry> tree;
  // 16 MiB in all fits the 64 MiB ext4, so the writes into the page cache succeed. Its image is
  // sparse on a 6 MiB tmpfs, so the loop device runs out of backing when the pages are written
  // out.
  for (int f = 0; f < 16; ++f)
    tree.push_back({"f" + std::to_string(f), 'f', std::string(1 << 20, 'w')});
  testing::BuildTree(src, tree);
  ASSERT_EQ(::mkdir(backing.c_str(), 0700), 0);
  ASSERT_EQ(::mount("tmpfs", backing.c_str(), "tmpfs", 0, "size=6m"), 0);
  ASSERT_EQ(::mkdir(dst.c_str(), 0755), 0);
  // With errors=continue ext4 stays writable after an error instead of turning read-only or
  // halting the machine, whatever default the image carries.
  ASSERT_TRUE(MountExt4(backing + "/fs.img", 64, dst, "errors=continue"));
  // The flush reports success, so the run can fail only through the write-back results collected
  // for the single copies.
  TEST_SetFileSystemFlush([](int) { return 0; });
  const base::Error err = Sync(base::Context::Background(), fs_, Params(src, dst));
  ASSERT_TRUE(err) << "a copy that never reached the disk passed as good";
  // Which files lose their pages depends on the order of write-back, so any of f0 to f15 may be
  // the one named.
  EXPECT_TRUE(std::regex_search(err.Message(), std::regex(R"(\* failed to sync file f[0-9]+: )")))
      << err.Message();
}

}  // namespace
}  // namespace agent::fscopy
