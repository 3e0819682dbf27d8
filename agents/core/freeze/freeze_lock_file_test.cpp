/*
 * Checks the lock file, expiry marker and owner file functions against real files in a temporary
 * directory, and the pid and hold id parsers on plain strings. The fixture plants files with a
 * chosen text and mode; the tests then read them back through the public readers or overwrite them
 * through the writers. An Error converts to true when it holds a failure, so ASSERT_FALSE around a
 * write or a check means that it succeeded. Refusals are matched by error kind, which keeps a
 * missing file apart from an untrusted one.
 */
#include "agents/core/freeze/freeze_lock_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agents/base/testing/temp_dir.h"

namespace agent::core {
namespace {

class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ + "/freeze_mysql.lock"; }

  // The temporary stream closes at the end of its statement, so the text is on file before the
  // mode is set. chmod gives the exact mode whatever the umask. A failed ASSERT here leaves only
  // this helper, not the calling test.
  void Plant(const std::string& text, mode_t mode) {
    std::ofstream(path_) << text;
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }

  base::OsFileSystem fs_;
  base::testing::TempDir tmp_;
  // Initialised from tmp_, so it must stay declared after it: members are built in declaration
  // order.
  std::string dir_ = tmp_.path();
  std::string path_;
};

TEST(LockFilePid, AcceptsOnlyPlainPositiveDigits) {
  EXPECT_EQ(*ParseLockFilePid("4711"), 4711);
  // The first character check refuses the empty text, "0", signs, leading zeros, blanks and
  // letters. "12\n" and "12a" parse as 12 but stop short of the end, and the 20-digit number
  // overflows int64.
  for (const char* text :
       {"", "0", "-1", "+5", "007", " 12", "12\n", "12a", "abc", "99999999999999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseLockFilePid(text).ok());
  }
}

TEST_F(LockFileTest, WritesExactlyThePidDigitsWithMode0600) {
  ::umask(077);
  ASSERT_FALSE(WriteFreezeLockFile(fs_, path_, 4711));
  ::umask(022);
  struct stat st {};
  // lstat, so that a symlink at the path would show as itself and fail the regular file check.
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask 07777 takes in the setuid, setgid and sticky bits, which must be clear too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_EQ(*ReadFreezeLockFile(fs_, path_), 4711);
  // Nothing but the lock file is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(LockFileTest, WriteReplacesAPlantedSymlinkWithoutFollowingIt) {
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  ASSERT_EQ(::symlink(victim.c_str(), path_.c_str()), 0);
  // The rename replaces the link's own directory entry; opening the path for writing would have
  // put "123" into the victim.
  ASSERT_FALSE(WriteFreezeLockFile(fs_, path_, 123));
  std::ifstream in(victim);
  std::string text;
  in >> text;
  EXPECT_EQ(text, "keep");
  EXPECT_EQ(*ReadFreezeLockFile(fs_, path_), 123);
}

// A directory made at the name between the clearing and the write (anyone may, in /tmp).
TEST_F(LockFileTest, WriteTakesThePlaceOfAnotherUsersDirectoryButNotRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
  std::filesystem::create_directories(path_ + "/inner");
  std::ofstream(path_ + "/inner/file") << "x";
  for (const std::string& p : {path_, path_ + "/inner", path_ + "/inner/file"}) {
    ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
  }
  // The first rename fails on the directory, which is then removed with its contents, and the
  // second commit of the same temporary file succeeds.
  ASSERT_FALSE(WriteFreezeLockFile(fs_, path_, 321));
  EXPECT_EQ(*ReadFreezeLockFile(fs_, path_), 321);

  const std::string roots = dir_ + "/roots";
  std::filesystem::create_directories(roots + "/inner");
  // This tree still belongs to root, so its removal is refused and the write must return an error
  // with the contents intact.
  EXPECT_TRUE(WriteFreezeLockFile(fs_, roots, 321));
  EXPECT_TRUE(std::filesystem::is_directory(roots + "/inner"));
  // Neither attempt leaves a temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
}

TEST_F(LockFileTest, MissingFileIsNotExist) {
  auto pid = ReadFreezeLockFile(fs_, path_);
  ASSERT_FALSE(pid.ok());
  EXPECT_TRUE(base::Is(pid.error(), base::kNotExist));
}

TEST_F(LockFileTest, UntrustedFilesAreRefused) {
  struct Case {
    const char* label;
    std::function<void()> plant;
  };
  const std::string target = dir_ + "/target";
  // "123\n" fails although its pid is valid: the split yields an empty second part, and a line end
  // must be followed by an id. The directory and the FIFO have mode 0600, so their type is what
  // refuses them.
  const Case cases[] = {
      {"garbage", [&] { Plant("not a pid", 0600); }},
      {"empty", [&] { Plant("", 0600); }},
      {"line end", [&] { Plant("123\n", 0600); }},
      {"group readable", [&] { Plant("123", 0640); }},
      {"world writable", [&] { Plant("123", 0666); }},
      {"symlink",
       [&] {
         // The target would pass every check by itself, so only the link can cause the refusal.
         std::ofstream(target) << "123";
         ::chmod(target.c_str(), 0600);
         ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
       }},
      {"directory", [&] { ASSERT_EQ(::mkdir(path_.c_str(), 0600), 0); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }},
      {"wrong owner",
       [&] {
         Plant("123", 0600);
         ASSERT_EQ(::chown(path_.c_str(), ::geteuid() + 1, -1), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the previous case's entry, since mkdir, mkfifo and symlink fail on an existing name.
    // A symlink is removed itself, not its target.
    std::filesystem::remove_all(path_);
    // Only root may give a file to another user.
    if (std::string(c.label) == "wrong owner" && ::geteuid() != 0) continue;
    c.plant();
    auto pid = ReadFreezeLockFile(fs_, path_);
    ASSERT_FALSE(pid.ok());
    EXPECT_TRUE(base::Is(pid.error(), kUntrustedLockFile)) << pid.error().Message();
  }
}

TEST_F(LockFileTest, HoldExpiryReadsThePidLineAndTheWholeReason) {
  struct Case {
    const char* label;
    const char* content;
    pid_t pid;
    const char* why;
    const char* hold_id = "";
  };
  const Case cases[] = {
      {"reason", "4711\nhit its deadline", 4711, "hit its deadline"},
      {"reason over lines", "4711\nlost its server\nafter 5s\n", 4711,
       "lost its server\nafter 5s\n"},
      {"empty reason", "4711\n", 4711, ""},
      {"pid only", "4711", 4711, ""},
      {"hold id", "4711 snap-1.a_B\nran out", 4711, "ran out", "snap-1.a_B"},
  };
  const std::string marker = ExpiredMarkerPath(path_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::ofstream(marker, std::ios::trunc) << c.content;
    ASSERT_EQ(::chmod(marker.c_str(), 0600), 0);
    auto expiry = ReadHoldExpiry(fs_, path_);
    ASSERT_TRUE(expiry.ok()) << expiry.error().Message();
    EXPECT_EQ(expiry->pid, c.pid);
    EXPECT_EQ(expiry->why, c.why);
    EXPECT_EQ(expiry->hold_id, c.hold_id);
  }
  // Only the first blank splits the line, so "47 1 1" gives the id "1 1", refused for its blank;
  // "47 " gives an empty id.
  for (const char* content : {"47x 11\nwhy", "47 1 1\nwhy", "47 \nwhy", "47 a/b\nwhy"}) {
    SCOPED_TRACE(content);
    // Truncating keeps the 0600 set in the loop above, so the content alone causes the refusal.
    std::ofstream(marker, std::ios::trunc) << content;
    auto bad = ReadHoldExpiry(fs_, path_);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(base::Is(bad.error(), kUntrustedLockFile)) << bad.error().Message();
  }
}

// The hold id goes on the lock file's second line and back; a second line that is no valid id
// makes the file untrusted. The archive's owner file holds the id alone.
TEST_F(LockFileTest, HoldIdsTravelInTheLockFileAndTheArchivesOwnerFile) {
  ASSERT_FALSE(WriteFreezeLockFile(fs_, path_, 4711, "snap-7"));
  // Four pid digits, one line end and six id characters, with no line end after the id.
  EXPECT_EQ(std::filesystem::file_size(path_), 11u);
  auto lock = ReadFreezeLock(fs_, path_);
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(lock->pid, 4711);
  EXPECT_EQ(lock->hold_id, "snap-7");
  EXPECT_EQ(*ReadFreezeLockFile(fs_, path_), 4711);
  // A write without an id replaces the whole file, so the earlier id must not survive.
  ASSERT_FALSE(WriteFreezeLockFile(fs_, path_, 4711));
  EXPECT_EQ(ReadFreezeLock(fs_, path_)->hold_id, "");
  // The text is split once at most, so "x\ny" is taken as one id and refused for its line end.
  for (const char* text : {"4711\n", "4711\na b", "4711\nx\ny", "4711\n../etc"}) {
    SCOPED_TRACE(text);
    Plant(text, 0600);
    auto bad = ReadFreezeLock(fs_, path_);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(base::Is(bad.error(), kUntrustedLockFile)) << bad.error().Message();
  }

  const std::string meta = dir_ + "/metadata.json";
  EXPECT_TRUE(base::Is(ReadMetadataOwner(fs_, meta).error(), base::kNotExist));
  ASSERT_FALSE(WriteMetadataOwner(fs_, meta, "snap-7"));
  EXPECT_EQ(*ReadMetadataOwner(fs_, meta), "snap-7");
  // The mode must equal 0600 exactly; the content is still valid here.
  ASSERT_EQ(::chmod(MetadataOwnerPath(meta).c_str(), 0644), 0);
  EXPECT_TRUE(base::Is(ReadMetadataOwner(fs_, meta).error(), kUntrustedLockFile));
}

TEST(HoldId, TakesOnlyShortNamesOfSafeCharacters) {
  // The empty id passes because it stands for none; the readers refuse an empty id themselves.
  for (const std::string& id :
       std::vector<std::string>{"", "a", "snap-1.2_Z", std::string(kMaxHoldIdBytes, 'x')}) {
    EXPECT_FALSE(CheckHoldId(id)) << id;
  }
  for (const std::string& id : std::vector<std::string>{"a b", "a/b", "x\ny", "é", "a;b",
                                                        std::string(kMaxHoldIdBytes + 1, 'x')}) {
    EXPECT_THAT(CheckHoldId(id).Message(), ::testing::StartsWith("invalid hold id ")) << id;
  }
  // A flag where the id belongs, and an id far too long, which is echoed only in part.
  EXPECT_EQ(CheckHoldId("--delete-meta").Message(),
            "invalid hold id \"--delete-meta\": it starts with '-' as a flag does (does --hold-id "
            "lack its value?)");
  EXPECT_EQ(CheckHoldId(std::string(10000, 'x')).Message(),
            "invalid hold id \"" + std::string(kMaxHoldIdBytes, 'x') +
                "\"... (10000 bytes): at most 64 letters, digits, '.', '_' or '-'");
}

}  // namespace
}  // namespace agent::core
