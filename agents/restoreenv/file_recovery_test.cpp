/*
 * Checks the helpers that prepare an rsync restore: finding the common directory, validating and
 * cleaning requested paths, building the rsync arguments, and locking the destination. The path
 * and argument tests compare plain values from tables. The validation and locking tests work on
 * real directories through OsFileSystem, and read the captured log where the returned error alone
 * does not tell the outcome. An Error that converts to false means success, so EXPECT_FALSE around
 * a call expects it to succeed.
 */
#include "agents/restoreenv/file_recovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"

namespace agent::restoreenv {
namespace {

using Paths = std::vector<std::string>;

// The result is a directory, so a single path yields its parent. A home counts only when it holds
// the paths by whole components: "/home/u" does not hold "/home/us/a", although the text is a
// prefix.
TEST(GetCommonPath, FindsTheSharedDirectoryOrTheHomeHoldingIt) {
  struct Case {
    const char* name;
    Paths paths;
    Paths homes;
    std::string want;
    // GetCommonPath also changes its argument: each path becomes relative to the returned
    // directory, and a path that names that directory itself becomes "".
    Paths rewritten;
  };
  const Case cases[] = {
      {"no home", {"/home/u/a/f1", "/home/u/a/f2"}, {}, "/home/u/a", {"f1", "f2"}},
      {"home holds it",
       {"/home/u/a/f1", "/home/u/a/f2"},
       {"/home/x", "/home/u"},
       "/home/u",
       {"a/f1", "a/f2"}},
      {"home is a name prefix only",
       {"/home/us/a/f1", "/home/us/a/f2"},
       {"/home/u"},
       "/home/us/a",
       {"f1", "f2"}},
      {"an empty home matches nothing",
       {"/home/u/a/f1", "/home/u/a/f2"},
       {"", "/home/u"},
       "/home/u",
       {"a/f1", "a/f2"}},
      {"only the root", {"/etc/x", "/var/y"}, {}, "/", {"etc/x", "var/y"}},
      {"shorter second path", {"/home/u/a/b/f", "/home/u/a"}, {}, "/home/u/a", {"b/f", ""}},
      {"the directory itself with a slash",
       {"/home/u/a/f", "/home/u/a/"},
       {},
       "/home/u/a",
       {"f", ""}},
      {"one path", {"/home/u/a/f"}, {}, "/home/u/a", {"f"}},
      {"none", {}, {"/home/u"}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the call rewrites the list in place and the table is const.
    Paths paths = c.paths;
    EXPECT_EQ(GetCommonPath(paths, c.homes), c.want);
    EXPECT_EQ(paths, c.rewritten);
  }
}

// One missing path does not stop the check: both missing ones must appear in the same log line,
// and the existing directory is still marked with "/".
TEST(ValidateFiles, MarksDirectoriesAndCollectsEveryMissingPath) {
  base::testing::TempDir dir;
  ASSERT_TRUE(dir.Write("home/u/docs/a.txt", "a"));
  ASSERT_TRUE(dir.Write("home/u/f", "f"));
  base::OsFileSystem fs;
  Paths paths = {"/home/u/docs", "/home/u/missing", "/home/u/f", "/home/u/gone/"};
  base::testing::LogCapture log;
  EXPECT_EQ(ValidateFiles(fs, paths, dir.path(), "").Message(), "file validation failed");
  EXPECT_EQ(paths, (Paths{"/home/u/docs/", "/home/u/missing", "/home/u/f", "/home/u/gone/"}));
  // The log names paths by their place in the backup root, without the final slash:
  // "/home/u/gone/" is reported as the joined "home/u/gone", while the list keeps its own
  // spelling.
  EXPECT_NE(log.Text().find("[" + dir.Join("home/u/missing") + " " + dir.Join("home/u/gone") +
                            "] not found in " + dir.path()),
            std::string::npos)
      << log.Text();

  // With an empty home each path must be absolute, and one bad entry refuses the list. "home/u/f"
  // exists in the backup, so it is refused for its form, not for being absent.
  for (std::string bad : {"home/u/f", ""}) {
    Paths relative = {"/home/u/f", bad};
    EXPECT_EQ(ValidateFiles(fs, relative, dir.path(), "").Message(),
              "for unmapped recovery file path must be absolute");
  }
  // With a home given, a relative name is looked up below it: "docs" is found as home/u/docs and
  // gains its slash.
  Paths mapped = {"docs"};
  EXPECT_FALSE(ValidateFiles(fs, mapped, dir.path(), "home/u"));
  EXPECT_EQ(mapped, Paths{"docs/"});
}

// The copy tools would follow a backup's link with the host's root: a link named last stays a
// link (no "/"), and a path past a link, relative or absolute, or into a home that is one, is
// refused by name.
TEST(ValidateFiles, TakesALinkAsItselfAndRefusesPathsThroughOne) {
  base::testing::TempDir dir;
  ASSERT_TRUE(dir.Write("home/u/docs/a.txt", "a"));
  // Gives the links something to lead to inside the backup: "../../etc" seen from home/u is this
  // etc, so "rel/x" is refused for the link and not because nothing is there.
  ASSERT_TRUE(dir.Write("etc/x", "backup's own"));
  for (const auto& [link, target] :
       {std::pair{"home/u/link", "/etc"}, std::pair{"home/u/rel", "../../etc"},
        std::pair{"home/u/docs/in", "/etc/x"}, std::pair{"home/v", "u"}}) {
    ASSERT_EQ(::symlink(target, dir.Join(link).c_str()), 0) << link;
  }
  base::OsFileSystem fs;
  // The accepted spellings are cleaned as text: "a/../link" passes although no "a" exists in the
  // backup. The refused ones are quoted in the error exactly as requested, not in their cleaned
  // form.
  const struct {
    const char* home;
    Paths paths;
    Paths marked;       // the list afterwards, when accepted
    const char* error;  // "" when accepted
  } kCases[] = {
      {"home/u", {"link", "docs/in", "docs"}, {"link", "docs/in", "docs/"}, ""},
      {"", {"/home/u/link", "/home/v"}, {"/home/u/link", "/home/v"}, ""},
      // Passed on as checked: cleaned, a directory with its final "/".
      {"home/u",
       {"./docs//in", "docs/.", "/docs/./in", "a/../link"},
       {"docs/in", "docs/", "/docs/in", "link"},
       ""},
      {"home/u", {"docs", "link/"}, {}, "\"link/\" goes through the symbolic link @/home/u/link"},
      {"home/u", {"link/x"}, {}, "\"link/x\" goes through the symbolic link @/home/u/link"},
      // Spellings that name the directory a link leads to.
      {"home/u", {"link/."}, {}, "\"link/.\" goes through the symbolic link @/home/u/link"},
      {"home/u", {"./link/."}, {}, "\"./link/.\" goes through the symbolic link @/home/u/link"},
      {"home/u", {"link//"}, {}, "\"link//\" goes through the symbolic link @/home/u/link"},
      {"home/u", {"link/./x"}, {}, "\"link/./x\" goes through the symbolic link @/home/u/link"},
      {"home/u",
       {"docs/../link/."},
       {},
       "\"docs/../link/.\" goes through the symbolic link @/home/u/link"},
      {"",
       {"/home/u/link/."},
       {},
       "\"/home/u/link/.\" goes through the symbolic link @/home/u/link"},
      {"home/u", {"rel/x"}, {}, "\"rel/x\" goes through the symbolic link @/home/u/rel"},
      {"",
       {"/home/u/link/x"},
       {},
       "\"/home/u/link/x\" goes through the symbolic link @/home/u/link"},
      {"home/v", {"docs"}, {}, "\"docs\" goes through the symbolic link @/home/v"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.paths.front());
    Paths paths = c.paths;
    const base::Error err = ValidateFiles(fs, paths, dir.path(), c.home);
    if (*c.error == '\0') {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(paths, c.marked);
      continue;
    }
    std::string want = "file validation failed: " + std::string(c.error) + " in the backup";
    // The temporary directory is known only at run time, so "@" stands for it in the table. Only
    // the first "@" is replaced, hence no requested path in the table may hold one.
    want.replace(want.find('@'), 1, dir.path());
    EXPECT_EQ(err.Message(), want);
  }
}

// A final "/", "/." or "/.." each names a directory and leaves one slash: "a/b/.." becomes "a/". A
// leading slash stays, the root is not doubled, and an empty path stays empty instead of turning
// into ".".
TEST(RequestedPath, OneCleanFormWithTheFinalSlashOfADirectory) {
  const std::pair<const char*, const char*> kCases[] = {
      {"a", "a"},           {"a/", "a/"},     {"./a", "a"},    {"a/.", "a/"},
      {"a//", "a/"},        {"a/./b", "a/b"}, {"a/../b", "b"}, {"a/b/..", "a/"},
      {"/a//b/.", "/a/b/"}, {".", "./"},      {"/", "/"},      {"", ""},
  };
  for (const auto& [path, want] : kCases) {
    EXPECT_EQ(RequestedPath(path), want) << path;
  }
}

// Compares the whole list, order included. Excludes come out anchored at the top ("cache" as
// "/cache"). The included names are absent because rsync reads them from standard input, separated
// by NUL bytes.
TEST(RsyncArgs, GoldenArgumentList) {
  fscopy::Parameters p;
  p.Source = "/mnt/b/home/u";
  p.Destination = "/home/u";
  p.Exclude = {"cache", "tmp"};
  p.Include = {"public_html/"};
  p.Mapping = fscopy::UserGroupMapping{{1001, 2002}, {1001, 2002}};
  EXPECT_EQ(RsyncArgs(p),
            (Paths{"-aXx", "--safe-links", "--exclude", "/cache", "--exclude", "/tmp",
                   "--usermap=1001:2002", "--groupmap=1001:2002", "-r", "-R", "--files-from=-",
                   "--from0", "rsync://localhost/backup/", "/home/u"}));
  // Without included names "-r" goes as well. It has to be spelled out when wanted, since "-a"
  // does not imply recursion once --files-from is used.
  p.Include.clear();
  p.Exclude.clear();
  p.Mapping.reset();
  EXPECT_EQ(RsyncArgs(p), (Paths{"-aXx", "--safe-links", "-R", "--files-from=-", "--from0",
                                 "rsync://localhost/backup/", "/home/u"}));
  // "-a" brings "-D" (devices and special files) with it, so "--no-D" has to come after it to take
  // that back.
  p.CopyDevices = false;
  EXPECT_EQ(RsyncArgs(p),
            (Paths{"-aXx", "--safe-links", "--no-D", "--info=nonreg", "-R", "--files-from=-",
                   "--from0", "rsync://localhost/backup/", "/home/u"}));
}

// Goes through a full lock and unlock for each owner, comparing what stat reports while locked and
// afterwards.
TEST(LockDestination, GivesOwnerAndModeBackWhateverTheIds) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  base::testing::TempDir dir;
  base::OsFileSystem fs;
  struct Case {
    const char* name;
    uid_t uid;
    gid_t gid;
    mode_t mode;
  };
  // An id of 0 is a real owner or group to give back, not a sign that nothing was recorded; 02755
  // adds a setgid bit that has to survive the round trip.
  const Case cases[] = {
      {"user and group", 1001, 1002, 02755},
      {"user with root's group", 1001, 0, 0750},
      {"root with a group", 0, 1002, 0770},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join(c.name);
    std::filesystem::create_directory(path);
    ASSERT_EQ(::chown(path.c_str(), c.uid, c.gid), 0);
    // Set explicitly because the mode create_directory gives depends on the umask.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    UnlockFunc unlock;
    // Written without the leading slash and with a trailing one: the same directory.
    ASSERT_FALSE(LockDestination(fs, path.substr(1) + "/", unlock));
    ASSERT_TRUE(unlock);
    // While locked, the directory belongs to this process with mode 0700, so its former owner
    // cannot enter it.
    auto locked = fs.Stat(path);
    EXPECT_EQ(locked->uid, ::getuid());
    EXPECT_EQ(locked->Perm(), 0700u);
    unlock();
    auto back = fs.Stat(path);
    EXPECT_EQ(back->uid, c.uid);
    EXPECT_EQ(back->gid, c.gid);
    EXPECT_EQ(back->Perm(), c.mode);
  }
}

// Neither case is an error: the call succeeds, leaves `unlock` empty and logs why. A caller must
// therefore test `unlock` before calling it.
TEST(LockDestination, NeverLocksTheRootAndSkipsAMissingDirectory) {
  base::OsFileSystem fs;
  const auto root_before = fs.Stat("/");
  for (const char* root : {"/", "//", ""}) {
    SCOPED_TRACE(root);
    // A fresh capture for each spelling, so a message logged for "/" cannot satisfy the check for
    // "//" or "".
    base::testing::LogCapture log;
    UnlockFunc unlock;
    EXPECT_FALSE(LockDestination(fs, root, unlock));
    EXPECT_FALSE(unlock);
    EXPECT_NE(log.Text().find("copying without locking it"), std::string::npos);
  }
  // An empty `unlock` alone would not prove that the root was left alone, so its mode is compared
  // with the one read before the calls.
  EXPECT_EQ(fs.Stat("/")->Perm(), root_before->Perm());
  UnlockFunc unlock;
  base::testing::LogCapture log;
  EXPECT_FALSE(LockDestination(fs, "/nonexistent-dir-for-lock-test", unlock));
  EXPECT_FALSE(unlock);
  EXPECT_NE(log.Text().find("Destination directory does not exist: /nonexistent-dir-for-lock-test"),
            std::string::npos);
}

}  // namespace
}  // namespace agent::restoreenv
