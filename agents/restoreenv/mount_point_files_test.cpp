/*
 * Checks ParseMounts and PlaceMpFiles on real directories below a temporary root, without running
 * findmnt. ParseMounts gets hand-written findmnt text, and the map it returns is compared whole.
 * PlaceMpFiles gets ready-made source maps, and is judged by what is on disk afterwards: content,
 * inode, file type, mode and leftover names. The fixture builds the tree anew for each test, and
 * all paths except the system ones start with t_.
 */
#include "agents/restoreenv/mount_point_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "agents/base/testing/temp_dir.h"

namespace agent::restoreenv {
namespace {

namespace stdfs = std::filesystem;

// A file that cannot be opened reads as "", so a missing ".mp" file shows up as a content
// mismatch.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class MountPointFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directories for lines that must be dropped exist too, so the directory check cannot be
    // what drops them. "with" is there for the target "with blank": a parser that took only its
    // first word would find a real directory and wrongly keep it.
    for (const char* d : {"data", "srv/data", "x", "loop", "mnt/Velmora/b1", "with", "other"}) {
      stdfs::create_directories(t_ + "/" + d);
    }
    std::ofstream(t_ + "/file") << "bind-mounted file";
  }

  // Has to come before t_, which is initialized from it.
  base::testing::TempDir tmp_;
  std::string t_ = tmp_.path();
  base::OsFileSystem fs_;
};

TEST_F(MountPointFilesTest, ParseMountsKeepsOnlyRealDirectoryMounts) {
  const std::string out = "/dev/sdb1 " + t_ + "/data 8:17\n" +            // kept
                          "/dev/sdb1 " + t_ + "/srv/data 8:17\n" +        // same device again
                          "/dev/sda1[/home/x] " + t_ + "/x 8:1\n" +       // subdirectory mount
                          "/dev/sdc1 /run/user/0 8:33\n" +                // system prefix
                          "/dev/loop3 " + t_ + "/loop 7:3\n" +            // loop device
                          "/dev/sdd1 " + t_ + "/with blank 8:49\n" +      // four fields
                          "/dev/sde1 " + t_ + "/file 8:65\n" +            // not a directory
                          "/dev/sdf1 " + t_ + "/mnt/Velmora/b1 8:81\n" +  // mount location
                          "/dev/sdg1 " + t_ + "/missing 8:97\n" +         // gone
                          "/dev/sdh1 " + t_ + "/other 259:1";             // last line, no newline
  // The prefixes are passed in by the caller; the last one stands for the mount location and is
  // what removes sdf1, whose target is an existing directory.
  const MountsBySource got =
      ParseMounts(fs_, out, {"/sys", "/proc", "/dev", "/run", "/home/virtfs", t_ + "/mnt/Velmora"});
  // The two lines of sdb1 merge into one entry with both targets, and sdh1 shows that a last line
  // without a newline still counts.
  const MountsBySource want = {
      {"/dev/sdb1", {t_ + "/data", t_ + "/srv/data"}},
      {"/dev/sdh1", {t_ + "/other"}},
  };
  EXPECT_EQ(got, want);
}

TEST_F(MountPointFilesTest, WritesShallowestMountPointFile) {
  // sdb1 has two mount points but gets one file: "/data" is a level shallower than "/srv/data", so
  // the file goes there and the deeper one gets none.
  PlaceMpFiles(fs_, {{"/dev/sdb1", {t_ + "/srv/data", t_ + "/data"}}, {"/dev/sdh1", {t_ + "/x"}}});
  EXPECT_EQ(ReadText(t_ + "/data/.mp"), t_ + "/data\n" + t_ + "/srv/data");
  EXPECT_EQ(ReadText(t_ + "/x/.mp"), t_ + "/x");
  EXPECT_FALSE(stdfs::exists(t_ + "/srv/data/.mp"));
  struct stat st {};
  ASSERT_EQ(::lstat((t_ + "/x/.mp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask strips the file type bits, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(t_ + "/x"), stdfs::directory_iterator()), 1);
}

// What counts is the set of paths, not the text: blanks, empty lines and order may differ, while a
// missing or an extra path forces a rewrite.
TEST_F(MountPointFilesTest, ExistingFileIsKeptOnlyWhenItListsTheSamePaths) {
  struct Case {
    const char* name;
    std::string existing;
    bool rewritten;
  };
  const std::string a = t_ + "/data", b = t_ + "/srv/data";
  const Case cases[] = {
      {"same paths with blanks and empty lines", "\n" + a + "  \n\n " + b + "\n", false},
      {"same paths, deeper first", b + "\n" + a, false},
      {"one path missing", a, true},
      {"one path too many", a + "\n" + b + "\n" + t_ + "/x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mp = a + "/.mp";
    // Truncating resets whatever the case before left. The file belongs to the user running the
    // test, and its content is believed only if that is root.
    std::ofstream(mp, std::ios::trunc) << c.existing;
    struct stat before {};
    ASSERT_EQ(::stat(mp.c_str(), &before), 0);
    PlaceMpFiles(fs_, {{"/dev/sdb1", {a, b}}});
    struct stat after {};
    ASSERT_EQ(::stat(mp.c_str(), &after), 0);
    // A rewrite renames a new file over the old one. Both exist at that moment, so their inodes
    // differ; a file that was kept has the same inode as before.
    EXPECT_EQ(after.st_ino != before.st_ino, c.rewritten);
    // A kept file must still have its odd blanks and order byte for byte; a rewritten one has the
    // normal form, shallowest first.
    EXPECT_EQ(ReadText(mp), c.rewritten ? a + "\n" + b : c.existing);
  }
}

TEST_F(MountPointFilesTest, NeverWritesThroughWhatIsPlantedAtThePath) {
  struct Case {
    const char* name;
    std::function<void(const std::string& mp, const std::string& victim)> plant;
  };
  const Case cases[] = {
      {"link to a file",
       [](const std::string& mp, const std::string& victim) { stdfs::create_symlink(victim, mp); }},
      {"dangling link",
       [](const std::string& mp, const std::string& victim) {
         // With the target gone, a write through the link would create it, which the last check of
         // the loop would notice.
         stdfs::remove(victim);
         stdfs::create_symlink(victim, mp);
       }},
      {"fifo", [](const std::string& mp, const std::string&) { ::mkfifo(mp.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string mp = t_ + "/x/.mp";
    const std::string victim = t_ + "/victim";
    // Takes away the file made by the case before; on a link this removes the link, not its
    // target.
    stdfs::remove(mp);
    std::ofstream(victim, std::ios::trunc) << "precious";
    c.plant(mp, victim);
    // Looked up after planting, because the dangling case deletes the victim itself.
    const bool victim_existed = stdfs::exists(victim);
    // For the fifo, returning at all is part of the check: an ordinary open for reading would wait
    // for a writer.
    PlaceMpFiles(fs_, {{"/dev/sdh1", {t_ + "/x"}}});
    struct stat st {};
    // lstat does not follow links, so a link left in place would fail the regular file check.
    ASSERT_EQ(::lstat(mp.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadText(mp), t_ + "/x");
    // The link's target is neither changed nor created.
    ASSERT_EQ(stdfs::exists(victim), victim_existed);
    if (victim_existed) {
      EXPECT_EQ(ReadText(victim), "precious");
    }
  }
}

TEST_F(MountPointFilesTest, DirectoryAtThePathIsLeftAlone) {
  // A file cannot be renamed over a directory, so the replacement has to fail here, without
  // removing what is inside.
  stdfs::create_directories(t_ + "/x/.mp/inner");
  PlaceMpFiles(fs_, {{"/dev/sdh1", {t_ + "/x"}}});
  EXPECT_TRUE(stdfs::is_directory(t_ + "/x/.mp/inner"));
  // The one entry is ".mp" itself, so the failed attempt left no temporary file beside it.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(t_ + "/x"), stdfs::directory_iterator()), 1);
}

}  // namespace
}  // namespace agent::restoreenv
