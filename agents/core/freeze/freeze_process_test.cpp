#include "agents/core/freeze/freeze_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agents/base/base_path_file_system.h"
#include "agents/base/testing/temp_dir.h"
#include "agents/core/freeze/freeze_test_child.h"

namespace agent::core {
namespace {

// Starts `program` with `args` (argv[0] first); `env` entries are added to the environment.
pid_t Spawn(const std::string& program, std::vector<std::string> args,
            std::vector<std::string> env = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // A group of its own, which this test anchors in the session: the kernel sends SIGHUP to a
    // stopped process whose group turns orphaned, as the test runner's shared group may whenever
    // another test exits.
    ::setpgid(0, 0);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits for a signalled child; the status tells how it ended.
int Reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::string SelfExe() { return std::filesystem::read_symlink("/proc/self/exe"); }

TEST(ProcessZombie, TellsARunningProcessFromAnEndedOne) {
  base::OsFileSystem fs;
  EXPECT_FALSE(*IsProcessZombie(fs, ::getpid()));
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  base::Result<bool> zombie = false;
  for (int i = 0; i < 500 && zombie.ok() && !*zombie; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    zombie = IsProcessZombie(fs, child);
  }
  EXPECT_TRUE(*zombie);
  Reap(child);
  EXPECT_TRUE(base::Is(IsProcessZombie(fs, child).error(), base::kNotExist));
}

TEST(ProcessZombie, StatesOutsideThePatternAreAnError) {
  base::testing::TempDir tmp;
  const std::string pattern = tmp.path();
  base::BasePathFileSystem fs(pattern);
  std::filesystem::create_directories(std::string(pattern) + "/proc/7");
  for (const char* state : {"t (tracing stop)", "X (dead)", ""}) {
    SCOPED_TRACE(state);
    std::ofstream(std::string(pattern) + "/proc/7/status")
        << "Name:\tmysqld\nState:\t" << state << "\nPid:\t7\n";
    EXPECT_EQ(IsProcessZombie(fs, 7).error().Message(), "something went wrong");
  }
  std::ofstream(std::string(pattern) + "/proc/7/status") << "Name:\tx\nState:\tZ (zombie)\n";
  EXPECT_TRUE(*IsProcessZombie(fs, 7));
}

TEST(StopProcess, SignalsAndWaitsUntilTheProcessHasEnded) {
  const pid_t child = Spawn("/bin/sleep", {"sleep", "30"});
  auto process = ProcessHandle::Open(child);
  ASSERT_TRUE(process.ok());
  EXPECT_FALSE(StopOtherProcessAndWaitItExits(*process, SIGTERM));
  EXPECT_TRUE(WIFSIGNALED(Reap(child)));
  // Reaped: the pinned process can no longer be signalled, and its pid is unknown.
  base::Error err = StopOtherProcessAndWaitItExits(*process, SIGTERM);
  EXPECT_EQ(err.Message(), "failed to send signal to process " + std::to_string(child) +
                               ": kill: no such process");
  EXPECT_TRUE(IsProcessGone(ProcessHandle::Open(child).error()));
}

TEST(StopProcess, GivesUpAfterFiveSecondsAndKillsWhatIsLeft) {
  // One ignores the signal, one is stopped: either would hold on to what it holds for good.
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped);
    const pid_t child = Spawn("/bin/sh", {"sh", "-c", "trap '' TERM; exec sleep 30"});
    // Let the trap be set: SIGTERM (15) shows among the ignored signals.
    base::OsFileSystem fs;
    auto ignores_term = [&] {
      auto status = base::ReadFile(fs, "/proc/" + std::to_string(child) + "/status");
      const auto at = status.ok() ? status->find("SigIgn:\t") : std::string::npos;
      return at != std::string::npos &&
             (std::stoull(status->substr(at + 8, 16), nullptr, 16) & (1ULL << (SIGTERM - 1)));
    };
    for (int i = 0; i < 1000 && !ignores_term(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (stopped) ::kill(child, SIGSTOP);
    auto process = ProcessHandle::Open(child);
    ASSERT_TRUE(process.ok());
    EXPECT_EQ(StopOtherProcessAndWaitItExits(*process, SIGTERM).Message(),
              "process " + std::to_string(child) + " is still running after 5s");
    const int status = Reap(child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  }
}

TEST(FreezeChildIdentity, OnlyThisProgramWithTheFlagIsAFreezeChild) {
  base::OsFileSystem fs;
  struct Case {
    const char* label;
    std::string program;
    std::vector<std::string> args;
    bool expected;
  };
  const Case cases[] = {
      {"this program with the flag", SelfExe(), {"agent", "freeze", "--db-freeze-only"}, true},
      {"this program without the flag", SelfExe(), {"agent", "freeze"}, false},
      {"another program with the flag",
       "/bin/sh",
       // The shell stops itself: a child of its own would outlive the kill below and hold the
       // test's output open.
       {"sh", "-c", "kill -STOP $$", "--db-freeze-only"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // "hang" keeps a freeze-child copy of this program alive; without the flag the copy would
    // run the tests, so it gets a filter that matches none.
    std::vector<std::string> args = c.args;
    if (!c.expected && c.program == SelfExe()) args.push_back("--gtest_filter=None.None");
    const pid_t pid = Spawn(c.program, args, {"TARVO_TEST_FREEZE_CHILD=hang"});
    // Until exec has happened the child still looks like its parent.
    for (int i = 0; i < 200; ++i) {
      auto cmdline = base::ReadFile(fs, "/proc/" + std::to_string(pid) + "/cmdline");
      if (cmdline.ok() && cmdline->starts_with(args[0] + '\0')) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(IsFreezeChild(fs, pid), c.expected);
    ::kill(pid, SIGKILL);
    Reap(pid);
    EXPECT_FALSE(IsFreezeChild(fs, pid));
  }
}

}  // namespace
}  // namespace agent::core
