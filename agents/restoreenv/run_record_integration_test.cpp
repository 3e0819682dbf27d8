// Run records on real files, with a killed run played by a child process that ends without its
// clean-up.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "agents/base/base64.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/restoreenv/run_record.h"

namespace agent::restoreenv {
namespace {

namespace stdfs = std::filesystem;

class RunRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    stdfs::create_directories(tmp_ / "backup");
    stdfs::create_directories(home_);
    ASSERT_EQ(::chown(home_.c_str(), 1001, 1002), 0);
    ASSERT_EQ(::chmod(home_.c_str(), 0751), 0);
  }

  RestoreConfigBase NewConfig(const std::string& tmp_path = "host-tmp") {
    core::RecoveryArgs args;
    args.MountPoint = tmp_ / "backup";
    args.TmpPath = tmp_ / tmp_path;
    args.InnodbForceRecoveryLevel = -1;
    auto config = NewRestoreConfigBase(args, {.Wg = &wg_});
    EXPECT_TRUE(config.ok()) << config.error().Message();
    if (!config.ok()) return RestoreConfigBase();
    config->RunStateDir = state_dir_;
    return *config;
  }
  static std::string RecordPath(const RestoreConfigBase& c) {
    return c.RunStateDir + "/" + RunId(c) + kRunRecordSuffix;
  }

  // Plays a run that takes the home, leaves its files and is killed; `more` runs before the kill.
  void KilledRun(const RestoreConfigBase& c, const std::function<bool(RunRecord&)>& more = {}) {
    const pid_t child = ::fork();
    if (child == 0) {
      auto record = RunRecord::Open(fs_, c);
      if (!record || (*record)->NoteLocked(home_, 1001, 1002, 0751)) ::_exit(1);
      if (::chown(home_.c_str(), 0, 0) != 0 || ::chmod(home_.c_str(), 0700) != 0) ::_exit(1);
      Leave(c);
      if (more && !more(**record)) ::_exit(1);
      ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(Home().st_uid, 0u);
    ASSERT_TRUE(Left(c));
  }
  void ExpectHomeBack() const {
    EXPECT_EQ(Home().st_uid, 1001u);
    EXPECT_EQ(Home().st_gid, 1002u);
    EXPECT_EQ(Home().st_mode & 07777, 0751u);
  }

  // A run's files: its dumps on the host and its private directory inside the backup.
  static void Leave(const RestoreConfigBase& c) {
    stdfs::create_directories(c.RestoreDir + "/dumps");
    std::ofstream(c.RestoreDir + "/dumps/grants.sql") << "GRANT ...";
    stdfs::create_directories(c.MountPoint + c.MysqlTmpDir);
  }
  static bool Left(const RestoreConfigBase& c) {
    return stdfs::exists(c.RestoreDir) || stdfs::exists(c.MountPoint + c.NotSharedRestoreDir);
  }

  struct stat Home() const {
    struct stat st {};
    ::stat(home_.c_str(), &st);
    return st;
  }

  base::testing::TempDir tmp_;
  std::string home_ = tmp_ / "home/alice";
  std::string state_dir_ = tmp_ / "var-lib/runs";
  base::WaitGroup wg_;
  base::OsFileSystem fs_;
};

// A run killed while it held a home: the next run gives the home its owner and mode back and
// removes the dead run's files and record.
TEST_F(RunRecordTest, TheNextRunSweepsAKilledRun) {
  const RestoreConfigBase killed = NewConfig();
  KilledRun(killed);

  const RestoreConfigBase next = NewConfig();
  auto record = RunRecord::Open(fs_, next);
  ASSERT_TRUE(record.ok()) << record.error().Message();
  ExpectHomeBack();
  EXPECT_FALSE(Left(killed));
  EXPECT_FALSE(stdfs::exists(RecordPath(killed)));
  EXPECT_FALSE((*record)->OthersLive());
  record->reset();
  for (const auto& e : stdfs::directory_iterator(next.RunStateDir)) {
    EXPECT_NE(e.path().extension(), ".run") << "a record outlived its run: " << e.path();
  }
}

// A power cut, then a boot that empties the temporary directory: the record, kept apart from
// it, still gives the home back. The record names the dead run's own directories, so a next run
// with another temporary directory sweeps them; a home it gave back is left as it is, and a torn
// last line, which a cut in its write leaves, is no note.
TEST_F(RunRecordTest, WhatTheRecordNotesOutlivesABootAndOtherSettings) {
  const std::string given_back = tmp_ / "home/bob";
  stdfs::create_directories(given_back);
  const RestoreConfigBase killed = NewConfig();
  KilledRun(killed, [&](RunRecord& record) {
    return !record.NoteLocked(given_back, 1003, 1003, 0755) && !record.NoteUnlocked(given_back);
  });
  std::ofstream(RecordPath(killed), std::ios::app)
      << "lock 1003 1003 755 " << base::EncodeStdBase64(tmp_ / "home");
  ASSERT_EQ(::chown(given_back.c_str(), 0, 0), 0);  // changed since by someone else
  stdfs::remove_all(killed.TmpPath);                // the boot's clean-up

  auto record = RunRecord::Open(fs_, NewConfig("other-tmp"));
  ASSERT_TRUE(record.ok()) << record.error().Message();
  ExpectHomeBack();
  EXPECT_FALSE(Left(killed));
  EXPECT_FALSE(stdfs::exists(RecordPath(killed)));
  struct stat st {};
  ASSERT_EQ(::stat(given_back.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::stat((tmp_ / "home").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

// A record an earlier version kept in the working area's root, whole lines rewritten each time:
// swept as before.
TEST_F(RunRecordTest, AnEarlierVersionsRecordIsSwept) {
  const RestoreConfigBase killed = NewConfig();
  Leave(killed);
  ASSERT_EQ(::chown(home_.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(home_.c_str(), 0700), 0);
  const std::string earlier = killed.CacheTmpPath + "/" + RunId(killed) + kRunRecordSuffix;
  std::ofstream(earlier) << "lock 1001 1002 751 " << base::EncodeStdBase64(home_) << "\n";

  auto record = RunRecord::Open(fs_, NewConfig());
  ASSERT_TRUE(record.ok()) << record.error().Message();
  ExpectHomeBack();
  EXPECT_FALSE(Left(killed));
  EXPECT_FALSE(stdfs::exists(earlier));
}

// A run that still lives keeps its files, and the others see it until it ends.
TEST_F(RunRecordTest, ALiveRunIsLeftAlone) {
  const RestoreConfigBase first = NewConfig();
  auto live = RunRecord::Open(fs_, first);
  ASSERT_TRUE(live.ok()) << live.error().Message();
  ASSERT_FALSE((*live)->NoteLocked(home_, 1001, 1002, 0751));
  Leave(first);

  auto second = RunRecord::Open(fs_, NewConfig());
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_TRUE(Left(first));
  EXPECT_EQ(Home().st_uid, 1001u);
  EXPECT_TRUE((*second)->OthersLive());
  EXPECT_TRUE((*live)->OthersLive());
  live->reset();
  EXPECT_FALSE((*second)->OthersLive());
}

}  // namespace
}  // namespace agent::restoreenv
