// Set-up and clean-up of the working area with real mount tools in a private mount namespace.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agents/base/one_file_system.h"
#include "agents/base/scope_exit.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/exec/backend.h"
#include "agents/exec/cmd.h"
#include "agents/restoreenv/working_area.h"

namespace agent::restoreenv {
namespace {

namespace stdfs = std::filesystem;

// A file that can't be opened reads as an empty string, so a missing file fails a comparison with
// expected text instead of stopping the test.
std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How often `target` appears as a mount point in this namespace.
int MountCount(const std::string& target) {
  // Stacked mounts each have their own line here, so a target bound twice counts as 2. The mount
  // point is the fifth field of a line, hence `f[4]`; comparing the whole field keeps mounts below
  // the target out of the count.
  std::istringstream lines(ReadText("/proc/self/mountinfo"));
  int n = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string f[5];
    for (auto& x : f) fields >> x;
    if (f[4] == target) ++n;
  }
  return n;
}

// Gives each test a backup on its own tmpfs and a host-side temporary directory, both under one
// temporary root. It needs root, since it unshares the mount namespace and mounts.
class WorkingAreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1);
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    // A new namespace still inherits the propagation type of its mounts. Without this recursive
    // switch to private, binds made by the tests could spread back to the namespace the process
    // came from.
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    host_tmp_ = root_ + "/hosttmp";
    mount_point_ = root_ + "/backup";
    stdfs::create_directories(host_tmp_);
    stdfs::create_directories(mount_point_);
    // The backup is a file system of its own, as a mounted snapshot is.
    ASSERT_EQ(::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, nullptr), 0);
    // Made only after the tmpfs is mounted, which would otherwise hide them; set-up binds onto
    // these directories and doesn't create them itself.
    for (const char* d : {"/dev", "/proc", "/sys"}) stdfs::create_directory(mount_point_ + d);
    config_ = NewConfig();
  }
  // The lazy detach works even if a failed test left binds below the backup. It runs before `tmp_`
  // is destroyed, so the tree is removed without the backup still mounted in it.
  void TearDown() override { ::umount2(mount_point_.c_str(), MNT_DETACH); }

  RestoreConfigBase NewConfig() {
    core::RecoveryArgs args;
    args.MountPoint = mount_point_;
    args.TmpPath = host_tmp_;
    args.InnodbForceRecoveryLevel = -1;
    auto config = NewRestoreConfigBase(args, {.Wg = &wg_});
    // EXPECT and not ASSERT, because a fatal assertion can't be used in a function that returns a
    // value; a failure is recorded and a default config handed back.
    EXPECT_TRUE(config.ok()) << config.error().Message();
    return config.ok() ? *config : RestoreConfigBase();
  }
  std::string InBackup(const std::string& path) const { return mount_point_ + path; }
  // The order is relied on: the stacking test pairs these by index with its list of bind sources.
  std::vector<std::string> Targets() const {
    return {InBackup(config_.SharedDir), InBackup("/dev"), InBackup("/proc"), InBackup("/sys")};
  }
  // Leaves `others_live` at its default of false, so the bind's target directory is removed as
  // well as unmounted.
  base::Error CleanUp() {
    return RestoreCleanUp(fs_, config_.MountPoint, config_.SharedDir, config_.RestoreDir);
  }

  // A neighbour restore's files in the host's shared directory.
  void PlantNeighbour() {
    stdfs::create_directories(config_.SharedDir + "/neighbour");
    std::ofstream(config_.SharedDir + "/neighbour/dump.sql") << "keep";
  }
  // Call PlantNeighbour first: the neighbour's file is the proof that removal did not reach the
  // host's shared directory through the bind.
  void ExpectAllGoneButTheHostSide() {
    for (const std::string& t : Targets()) EXPECT_EQ(MountCount(t), 0) << t;
    EXPECT_FALSE(stdfs::exists(InBackup(config_.SharedDir)));
    EXPECT_FALSE(stdfs::exists(config_.RestoreDir));
    EXPECT_EQ(ReadText(config_.SharedDir + "/neighbour/dump.sql"), "keep");
    EXPECT_TRUE(stdfs::is_directory(config_.CacheTmpPath));
  }

  base::testing::TempDir tmp_;
  // Initialised from `tmp_`, so it must stay declared after it.
  std::string root_ = tmp_.path();
  std::string host_tmp_;
  std::string mount_point_;
  // The configs hold a pointer to this, so it is declared before `config_` and outlives it.
  base::WaitGroup wg_;
  base::OsFileSystem fs_;
  RestoreConfigBase config_;
};

TEST_F(WorkingAreaTest, SetUpBindsFourDirectoriesAndCleanUpRemovesThemAll) {
  ASSERT_EQ(SetupRestoreDirectories(fs_, config_).Message(), "");
  for (const std::string& t : Targets()) EXPECT_EQ(MountCount(t), 1) << t;
  EXPECT_EQ(stdfs::status(config_.CacheTmpPath).permissions(), stdfs::perms::owner_all);
  // The mask drops the set-id and sticky bits, leaving just the rwx bits to compare.
  EXPECT_EQ(stdfs::status(mount_point_).permissions() & stdfs::perms::all,
            static_cast<stdfs::perms>(0711));
  EXPECT_EQ(stdfs::status(InBackup(config_.NotSharedRestoreDir)).permissions(),
            static_cast<stdfs::perms>(0751));
  // The restore's shared part is one directory seen from both sides.
  std::ofstream(InBackup(config_.RestoreDir) + "/written-inside") << "x";
  EXPECT_TRUE(stdfs::exists(config_.RestoreDir + "/written-inside"));

  PlantNeighbour();
  // A second set-up stacks nothing.
  ASSERT_EQ(SetupRestoreDirectories(fs_, config_).Message(), "");
  // Set-up skips a target that is already mounted, so the count stays 1 and not 2.
  for (const std::string& t : Targets()) EXPECT_EQ(MountCount(t), 1) << t;

  ASSERT_EQ(CleanUp().Message(), "");
  ExpectAllGoneButTheHostSide();
  // The private directory inside the backup stays.
  EXPECT_TRUE(stdfs::is_directory(InBackup(config_.NotSharedRestoreDir)));
}

// Two restores on one backup, each in its own mount namespace as a run is: the second's set-up
// and clean-up leave the first's binds, and the directory they sit on, alone.
TEST_F(WorkingAreaTest, TwoRestoresNeverUnbindEachOther) {
  // Carries one byte from the child once its set-up has ended, so the second restore can't start
  // before the first one's binds exist.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t first = ::fork();
  if (first == 0) {
    ::close(ready[0]);
    // The child's binds live in its own namespace, but both processes see the same backup tmpfs
    // and so the same target directories.
    const bool ok = ::unshare(CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    !SetupRestoreDirectories(fs_, config_);
    (void)::write(ready[1], ok ? "y" : "n", 1);
    // The child must never return into the test runner, and its namespace has to stay alive for
    // the parent to inspect.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // Stays 0 if the child dies before writing: with the parent's write end closed, the read then
  // ends instead of blocking.
  char answer = 0;
  (void)::read(ready[0], &answer, 1);
  ::close(ready[0]);
  // Set before the first assertion that follows the fork, so an early return still kills and reaps
  // the child.
  base::ScopeExit end_first([first] {
    ::kill(first, SIGKILL);
    ::waitpid(first, nullptr, 0);
  });
  ASSERT_EQ(answer, 'y');

  RestoreConfigBase second = NewConfig();
  ASSERT_EQ(SetupRestoreDirectories(fs_, second).Message(), "");
  // `others_live` is true here: the second's bind goes but its target directory stays, as removing
  // that would detach the first's bind.
  ASSERT_EQ(
      RestoreCleanUp(fs_, second.MountPoint, second.SharedDir, second.RestoreDir, true).Message(),
      "");
  // Read through the child's pid, because this process's own mountinfo doesn't list the child's
  // binds.
  const std::string first_mounts = ReadText("/proc/" + std::to_string(first) + "/mountinfo");
  for (const std::string& t : Targets()) {
    // The spaces on both sides make the path match as a whole field and not as the start of a
    // longer one.
    EXPECT_NE(first_mounts.find(" " + t + " "), std::string::npos) << t;
  }
  EXPECT_TRUE(stdfs::is_directory(InBackup(config_.SharedDir)));
}

TEST_F(WorkingAreaTest, CleanUpUnstacksMountsStackedTwice) {
  ASSERT_EQ(SetupRestoreDirectories(fs_, config_).Message(), "");
  PlantNeighbour();
  // Something else bound each target again.
  const std::vector<std::string> sources = {config_.SharedDir, "/dev", "/proc", "/sys"};
  for (std::size_t i = 0; i < sources.size(); ++i) {
    // The target path resolves to the bind already there, so the new one lands on top of it.
    ASSERT_EQ(::mount(sources[i].c_str(), Targets()[i].c_str(), nullptr, MS_BIND, nullptr), 0);
  }
  for (const std::string& t : Targets()) EXPECT_EQ(MountCount(t), 2) << t;
  // UnmountUntilGone checks again after each unmount: two rounds take off the two binds and the
  // third check finds none, well under its limit of 16.
  ASSERT_EQ(CleanUp().Message(), "");
  ExpectAllGoneButTheHostSide();
}

TEST_F(WorkingAreaTest, CleanUpWithoutMountsStillRemovesAndNeverCrossesAMount) {
  ASSERT_EQ(SetupRestoreDirectories(fs_, config_).Message(), "");
  ASSERT_EQ(CleanUp().Message(), "");
  // Again, with nothing mounted any more.
  stdfs::create_directories(InBackup(config_.SharedDir));
  // Nothing is mounted and the restore directory is already gone; neither counts as an error, and
  // the recreated target is still removed.
  ASSERT_EQ(CleanUp().Message(), "");
  EXPECT_FALSE(stdfs::exists(InBackup(config_.SharedDir)));

  // A mount below a directory being removed is left alone, and so is what it shows.
  const std::string outside = root_ + "/outside";
  // On the same file system as the restore directory, so the bind below can't be told apart by
  // device number alone.
  stdfs::create_directories(outside);
  std::ofstream(outside + "/precious") << "keep";
  stdfs::create_directories(config_.RestoreDir + "/sub");
  ASSERT_EQ(
      ::mount(outside.c_str(), (config_.RestoreDir + "/sub").c_str(), nullptr, MS_BIND, nullptr),
      0);
  const base::Error err = base::RemoveAllOneFileSystem(config_.RestoreDir);
  EXPECT_EQ(err.Message(), config_.RestoreDir + "/sub is on another mount; not removed");
  EXPECT_EQ(ReadText(outside + "/precious"), "keep");
  ::umount2((config_.RestoreDir + "/sub").c_str(), MNT_DETACH);
}

// A step of the clean-up that fails leaves the others to run: the host's system directories never
// stay bound inside the backup, where removing its tree would reach the host's /dev.
TEST_F(WorkingAreaTest, AFailedStepOfTheCleanUpStillUnbindsTheSystemDirectories) {
  ASSERT_EQ(SetupRestoreDirectories(fs_, config_).Message(), "");
  PlantNeighbour();
  // A process working inside the shared directory keeps its bind busy.
  auto busy = exec::Command("sleep", {"30"});
  // A process whose working directory is inside the bind makes a plain umount fail as busy.
  busy->dir = InBackup(config_.SharedDir);
  ASSERT_FALSE(busy->Start());
  // Has to run while the sleep is alive; once it is killed and reaped, the later clean-up can
  // unmount.
  const base::Error err = CleanUp();
  (void)busy->Signal(SIGKILL);
  (void)busy->Wait();
  EXPECT_TRUE(err) << "the busy bind is reported";
  // The failed unmount also skips the removal of the target, which would have deleted the
  // neighbour's file through the bind.
  EXPECT_EQ(MountCount(InBackup(config_.SharedDir)), 1);
  EXPECT_EQ(ReadText(config_.SharedDir + "/neighbour/dump.sql"), "keep");
  for (const char* dir : {"/dev", "/proc", "/sys"}) EXPECT_EQ(MountCount(InBackup(dir)), 0) << dir;
  ASSERT_EQ(CleanUp().Message(), "");
  ExpectAllGoneButTheHostSide();
}

TEST_F(WorkingAreaTest, PlantedLinksAndUsersDirectoriesAreRefused) {
  const std::string elsewhere = root_ + "/elsewhere";
  stdfs::create_directories(elsewhere);
  // A mode that differs from the 0700 and 0755 set-up gives the working area, so such a chmod
  // through a link would show.
  stdfs::permissions(elsewhere, static_cast<stdfs::perms>(0750));
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string want;
  };
  const Case cases[] = {
      {"link for the working area",
       [&] { stdfs::create_directory_symlink(elsewhere, config_.CacheTmpPath); },
       "refusing to use " + config_.CacheTmpPath + ": it is a symbolic link"},
      {"user's working area",
       [&] {
         stdfs::create_directory(config_.CacheTmpPath);
         // A failed assertion in this lambda leaves only the lambda; the case then goes on and
         // fails on its message.
         ASSERT_EQ(::chown(config_.CacheTmpPath.c_str(), 1001, 1001), 0);
       },
       "refusing to use " + config_.CacheTmpPath + ": owned by uid 1001, not by root"},
      {"link for the shared directory",
       [&] {
         // A real root-owned directory, so set-up accepts it and gets as far as the link at the
         // shared directory.
         stdfs::create_directory(config_.CacheTmpPath);
         stdfs::create_directory_symlink(elsewhere, config_.SharedDir);
       },
       "refusing to use " + config_.SharedDir + ": it is a symbolic link"},
      {"link inside the backup",
       [&] {
         // Set-up walks the path one component at a time, so the error names the link itself and
         // not the deeper directory it was asked to create.
         stdfs::create_directories(InBackup(host_tmp_));
         stdfs::create_directory_symlink(elsewhere, InBackup(config_.CacheTmpPath));
       },
       "refusing to use " + InBackup(config_.CacheTmpPath) + ": it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts afresh. `remove_all` deletes a planted link without following it, so
    // `elsewhere` survives; the backup side goes too, since set-up creates directories there
    // before it checks the host's.
    stdfs::remove_all(config_.CacheTmpPath);
    stdfs::remove_all(InBackup(host_tmp_));
    for (const auto& e : stdfs::directory_iterator(elsewhere)) stdfs::remove_all(e.path());
    c.plant();
    EXPECT_EQ(SetupRestoreDirectories(fs_, config_).Message(),
              "setupSharedDirectory failed: " + c.want);
    EXPECT_EQ(stdfs::status(elsewhere).permissions(), static_cast<stdfs::perms>(0750));
    EXPECT_TRUE(stdfs::is_empty(elsewhere));
    // Refusal comes before the first mount, and the system directories are bound only after the
    // shared directory is set up.
    for (const std::string& t : Targets()) EXPECT_EQ(MountCount(t), 0) << t;
  }
}

}  // namespace
}  // namespace agent::restoreenv
