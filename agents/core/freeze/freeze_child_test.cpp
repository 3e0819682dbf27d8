/*
 * Checks how one process starts a freeze child, waits for its lock file and clears what lies at
 * that path. An attempt runs this test program again as the child, and TARVO_TEST_FREEZE_CHILD,
 * set through Mode(), picks how that child behaves. Since the mode travels in the environment, it
 * has to be set before the attempt starts. The lock file in the fixture's temporary directory is
 * the shared state: tests read the child's pid from it, and TearDown uses it to end a child that
 * still holds.
 */
#include "agents/core/freeze/freeze_child.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/base/log.h"
#include "agents/base/testing/log_capture.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/freeze/freeze_lock_file.h"
#include "agents/core/freeze/freeze_process.h"
#include "agents/core/freeze/freeze_test_child.h"
#include "agents/core/freeze/testing/end_hold.h"
#include "agents/exec/cmd.h"

namespace agent::core {
namespace {

const base::ContextPtr& Bg() {
  static const base::ContextPtr background = base::Context::Background();
  return background;
}

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(FreezeChildArgs, DropsLogAndEventPathsAndAddsTheFlag) {
  EXPECT_THAT(FreezeChildArgs({"/usr/local/bin/quill-agent", "freeze", "--log-output",
                               "/opt/Velmora/freeze.log", "--event-log-path",
                               "/opt/Velmora/events.log", "-v"}),
              ElementsAre("freeze", "-v", "--db-freeze-only"));
  // In the "=" form only the one argument goes. "/keep" directly follows "--log-output=/x.log" and
  // must survive, which a filter that skips the next argument in both forms would get wrong.
  EXPECT_THAT(FreezeChildArgs({"agent", "freeze", "--log-output=/x.log", "/keep",
                               "--event-log-path=/e.log", "--mysql-freeze-timeout", "30"}),
              ElementsAre("freeze", "/keep", "--mysql-freeze-timeout", "30", "--db-freeze-only"));
}

// Runs attempts with this test program as the freeze child (freeze_test_child.h); captures the log.
class FreezeAttemptTest : public ::testing::Test {
 protected:
  // The work directory is only named here, not created: the attempt has to create it, and tests
  // that plant files make it first. The child learns the lock path from the environment, and a
  // snapshot time-out left by another test is dropped.
  void SetUp() override {
    settings_.work_dir = dir_ + "/work";
    settings_.lock_file = settings_.work_dir + "/freeze_mysql.lock";
    settings_.freeze_timeout_sec = 20;
    ::setenv("TARVO_TEST_LOCK_FILE", settings_.lock_file.c_str(), 1);
    ::unsetenv("TARVO_TEST_SNAPSHOT_TIMEOUT");
  }
  // Runs before the fixture's members are destroyed, so the temporary directory with the lock file
  // is still there when the hold is ended.
  void TearDown() override {
    // A child still holding is ended so it does not outlive the test.
    testing::EndTestHold(fs_, settings_.lock_file);
    ::unsetenv("TARVO_TEST_FREEZE_CHILD");
  }
  std::string Log() { return log_.Text(); }
  void Mode(const char* mode) { ::setenv("TARVO_TEST_FREEZE_CHILD", mode, 1); }

  base::OsFileSystem fs_;
  base::testing::TempDir tmp_;
  // Members are initialised in declaration order, so tmp_ has to stay above this one.
  std::string dir_ = tmp_.path();
  base::testing::LogCapture log_{base::GetLogLevel()};
  FreezeChildSettings settings_;
};

TEST_F(FreezeAttemptTest, SucceedsOnceTheChildHoldsAndLeavesItRunning) {
  Mode("hold");
  ASSERT_FALSE(StartDatabaseFreezeProcess(Bg(), fs_, settings_)) << Log();
  struct stat st {};
  ASSERT_EQ(::stat(settings_.work_dir.c_str(), &st), 0);
  // Mode 0600 gives a directory no search bit, so reaching the lock file inside it takes root's
  // override of permission checks.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto pid = ReadFreezeLockFile(fs_, settings_.lock_file);
  ASSERT_TRUE(pid.ok());
  EXPECT_TRUE(IsFreezeChild(fs_, *pid));
  EXPECT_EQ(::getsid(*pid), *pid);  // leader of its own session
  EXPECT_THAT(Log(), HasSubstr("Database freeze completed successfully"));

  // A second attempt while the first child holds is another run's: it fails, and the first hold
  // and its lock file stay as they were.
  const std::string blocked = StartDatabaseFreezeProcess(Bg(), fs_, settings_).Message();
  EXPECT_THAT(blocked, ::testing::StartsWith("freeze session " + std::to_string(*pid) +
                                             " still holds the database: a freeze cannot start "
                                             "while another's hold lasts; its thaw "));
  EXPECT_THAT(blocked, ::testing::EndsWith(" ends it, or its snapshot time-out"));
  EXPECT_TRUE(IsFreezeChild(fs_, *pid));
  // A killed child that nobody has waited for keeps its pid as a zombie, so a pid that still
  // exists would not prove the hold survived.
  EXPECT_FALSE(*IsProcessZombie(fs_, *pid));
  EXPECT_EQ(*ReadFreezeLockFile(fs_, settings_.lock_file), *pid);

  // Once it has ended, the next attempt holds.
  testing::EndTestHold(fs_, settings_.lock_file);
  ASSERT_FALSE(StartDatabaseFreezeProcess(Bg(), fs_, settings_)) << Log();
  auto second = ReadFreezeLockFile(fs_, settings_.lock_file);
  ASSERT_TRUE(second.ok());
  // A new pid shows that the file was written by the second child and is not the first one's
  // leftover.
  EXPECT_NE(*second, *pid);
}

TEST_F(FreezeAttemptTest, WithoutDirectoryEventsThePollStillFindsTheLock) {
  TEST_SetLockFileEvents(false);
  Mode("hold");
  // The result is kept and the switch put back before anything is asserted: a failed ASSERT
  // returns at once and would leave events off for the tests that follow.
  const base::Error err = StartDatabaseFreezeProcess(Bg(), fs_, settings_);
  TEST_SetLockFileEvents(true);
  ASSERT_FALSE(err) << Log();
  auto pid = ReadFreezeLockFile(fs_, settings_.lock_file);
  ASSERT_TRUE(pid.ok());
  EXPECT_TRUE(IsFreezeChild(fs_, *pid));
}

TEST_F(FreezeAttemptTest, ChildFailingBeforeTheLockReportsItsExitAndStderr) {
  Mode("fail");
  base::Error err = StartDatabaseFreezeProcess(Bg(), fs_, settings_);
  EXPECT_EQ(err.Message(),
            "the freeze child failed: exit status 1: cannot reach the database server");
  // The exit status stays reachable as a typed error inside the message's wrapping, so a caller
  // need not parse the text.
  const auto* exit = base::As<exec::ExitError>(err);
  ASSERT_NE(exit, nullptr) << err.Message();
  EXPECT_EQ(exit->exit_code, 1);
  EXPECT_THAT(Log(), HasSubstr("The child freeze process completed with STDERR output: cannot "
                               "reach the database server"));
  Mode("quiet");
  EXPECT_EQ(StartDatabaseFreezeProcess(Bg(), fs_, settings_).Message(), "database freeze failed");
}

TEST_F(FreezeAttemptTest, TimeOutKillsTheChildAndSaysSo) {
  Mode("hang");
  // Zero is a real limit, not "wait for ever": it fails with "time-out after 0s".
  for (std::int64_t timeout : {0, 1}) {
    SCOPED_TRACE(timeout);
    settings_.freeze_timeout_sec = timeout;
    EXPECT_EQ(StartDatabaseFreezeProcess(Bg(), fs_, settings_).Message(),
              "database freeze failed: time-out after " + std::to_string(timeout) +
                  "s waiting for the freeze child to lock the database");
  }
}

// A reader of the agent's output sees its end only when every copy of the write end is closed. A
// child that inherited one would keep the reader waiting for the whole hold.
TEST_F(FreezeAttemptTest, OutputReachesItsEndWhileTheChildHolds) {
  Mode("hold");
  int out[2];
  // Close-on-exec keeps the original ends out of the freeze child. The copies that dup2 makes at 1
  // and 2 lack that flag, so they are the ones that could leak.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t parent = ::fork();
  if (parent == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    base::SetLogOutput(1);
    ::_exit(StartDatabaseFreezeProcess(Bg(), fs_, settings_) ? 1 : 0);
  }
  ::close(out[1]);
  // Read to the end on a thread so a leaked descriptor fails the test instead of hanging it.
  std::string output;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) output.append(buf, n);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // If the deadline passes, waitpid has not touched this value, and WIFEXITED(-1) is false because
  // the low seven bits are not zero; the assertion then fails as it should.
  int status = -1;
  while (::waitpid(parent, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  bool reached_end = false;
  // POLLHUP is reported without being asked for once no writer is left. Each quiet round waits 10
  // ms, so 300 rounds give a leaked descriptor about 3 s to close.
  for (int i = 0; i < 300 && !reached_end; ++i) {
    reached_end = ::fcntl(out[0], F_GETFD) >= 0 && [&] {
      pollfd p{out[0], POLLIN, 0};
      return ::poll(&p, 1, 10) > 0 && (p.revents & POLLHUP) != 0;
    }();
  }
  EXPECT_TRUE(reached_end) << "the freeze child kept the output pipe open";
  // Ending the hold closes the child's copy of the pipe; without that the join below would wait as
  // long as the child lives.
  if (!reached_end) {
    testing::EndTestHold(fs_, settings_.lock_file);
  }
  reader.join();
  ::close(out[0]);
  auto pid = ReadFreezeLockFile(fs_, settings_.lock_file);
  ASSERT_TRUE(pid.ok());
  // The child still runs, so the pipe's end did not come merely from its exit.
  EXPECT_TRUE(IsFreezeChild(fs_, *pid));
  EXPECT_THAT(output, HasSubstr("Database freeze completed successfully"));
}

// Leftovers at the lock file path: each is cleared before a new child starts, and no process
// but an earlier freeze child is ever signalled.
TEST_F(FreezeAttemptTest, LeftoversAreClearedWithoutSignallingStrangers) {
  ASSERT_EQ(::mkdir(settings_.work_dir.c_str(), 0700), 0);
  const std::string& path = settings_.lock_file;
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::execl("/bin/sleep", "sleep", "30", nullptr);
    ::_exit(127);
  }
  // Reaped at once, so its pid does not linger as a zombie.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // Holds the live stranger's pid with mode 0600, so following the symlink would lead to a
  // plausible lock file. It must still exist after all cases: only the link may be removed.
  const std::string target = dir_ + "/target";
  std::ofstream(target) << std::to_string(stranger);
  ::chmod(target.c_str(), 0600);

  struct Case {
    const char* label;
    std::function<void()> plant;
  };
  // The umask can strip bits from a newly created file, for example 0666 to 0644 under 022, so the
  // mode is set explicitly afterwards.
  auto plant_text = [&](const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  };
  const Case cases[] = {
      {"live stranger", [&] { plant_text(std::to_string(stranger), 0600); }},
      {"dead pid", [&] { plant_text(std::to_string(dead), 0600); }},
      {"garbage", [&] { plant_text("not-a-pid\n", 0600); }},
      {"empty", [&] { plant_text("", 0600); }},
      {"minus one", [&] { plant_text("-1", 0600); }},
      {"symlink", [&] { ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0); }},
      {"world writable", [&] { plant_text(std::to_string(stranger), 0666); }},
      {"wrong owner",
       [&] {
         plant_text(std::to_string(stranger), 0600);
         ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
       }},
      {"empty directory", [&] { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
      // What another user can plant in a shared /tmp.
      {"their directory with files",
       [&] {
         std::filesystem::create_directories(path + "/sub");
         std::ofstream(path + "/sub/file") << "x";
         for (const std::string& p : {path, path + "/sub", path + "/sub/file"}) {
           ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
         }
       }},
      {"their fifo",
       [&] {
         // Opening a fifo for reading normally blocks until a writer comes, so a plain open of
         // this name would hang.
         ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
         ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
       }},
      {"their link to a directory",
       [&] {
         // The link points at the directory that holds this test's own files, so a recursive
         // removal that followed it would take the target file too. lchown changes the owner of
         // the link itself, where chown would follow it.
         ASSERT_EQ(::symlink(dir_.c_str(), path.c_str()), 0);
         ASSERT_EQ(::lchown(path.c_str(), 4242, 4242), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Giving a file to another user takes root, so these cases are skipped for anyone else.
    if (std::string_view(c.label).starts_with("their") && ::geteuid() != 0) continue;
    if (std::string(c.label) == "wrong owner" && ::geteuid() != 0) continue;
    c.plant();
    EXPECT_FALSE(HandlePreviousLockFile(fs_, path));
    struct stat st {};
    // lstat does not follow links, so a link left behind counts as present even if it dangles. The
    // path must be free again for the next case to plant on.
    EXPECT_NE(::lstat(path.c_str(), &st), 0);
    // Signal 0 only asks whether the pid exists, which is also true of a killed but unreaped
    // process; the zombie check below rules that out.
    EXPECT_EQ(::kill(stranger, 0), 0);
    EXPECT_FALSE(*IsProcessZombie(fs_, stranger));
  }
  EXPECT_TRUE(std::filesystem::exists(target));
  EXPECT_THAT(Log(), Not(HasSubstr("Killing old freeze process")));
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

// With the default work directory /tmp, nothing another user plants at the lock file's or the
// expiry marker's name stops a freeze.
TEST_F(FreezeAttemptTest, PlantsAtTheLockPathsNeverStopAFreeze) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant as another user";
  ASSERT_EQ(::mkdir(settings_.work_dir.c_str(), 01777), 0);
  const std::string& lock = settings_.lock_file;
  const std::string marker = ExpiredMarkerPath(lock);
  // With content inside, neither unlink nor a plain rmdir can free the lock file's name.
  std::filesystem::create_directories(lock + "/inner");
  std::ofstream(lock + "/inner/file") << "x";
  ASSERT_EQ(::mkfifo(marker.c_str(), 0666), 0);
  for (const std::string& p : {lock, lock + "/inner", lock + "/inner/file", marker}) {
    ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
  }
  Mode("hold");
  ASSERT_FALSE(StartDatabaseFreezeProcess(Bg(), fs_, settings_)) << Log();
  auto pid = ReadFreezeLockFile(fs_, lock);
  ASSERT_TRUE(pid.ok()) << pid.error().Message();
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(FreezeAttemptTest, AnExpiryOfAnEarlierHoldIsForgotten) {
  ASSERT_EQ(::mkdir(settings_.work_dir.c_str(), 0700), 0);
  ASSERT_FALSE(WriteHoldExpiry(fs_, settings_.lock_file, HoldExpiry{77, "ran out", ""}));
  // No hold comes of this attempt, so the old marker has to go even when the freeze fails.
  Mode("quiet");
  EXPECT_TRUE(StartDatabaseFreezeProcess(Bg(), fs_, settings_));
  EXPECT_FALSE(std::filesystem::exists(ExpiredMarkerPath(settings_.lock_file)));
}

}  // namespace
}  // namespace agent::core
