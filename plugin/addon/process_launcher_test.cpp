#include "plugin/addon/process_launcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "plugin/foundation/system/safe_close.h"

namespace {

int32_t RunShell(const std::string& command, std::string& output) {
  return CreateProcessWaitCollectOut(output, command, true, nullptr);
}

TEST(ProcessLauncher, ChildSetUp) {
  // The host's own loader and error-report variables must never reach the child.
  setenv("LD_PRELOAD", "/nonexistent/preload.so", 1);
  setenv("LD_LIBRARY_PATH", "/nonexistent/lib", 1);
  setenv("VELMORA_ERROR_REPORT_FILE", "/tmp/report", 1);
  setenv("TARVO_KEPT_VARIABLE", "kept value", 1);
  const int leaked = open("/dev/zero", O_RDONLY);  // no close-on-exec: the launcher must close it
  ASSERT_GE(leaked, 3);

  struct Case {
    std::string command;
    std::string expected_output;
    int32_t expected_status;
  } const cases[] = {
      {"echo \"[$LD_PRELOAD][$LD_LIBRARY_PATH][$VELMORA_ERROR_REPORT_FILE]\"", "[][][]\n", 0},
      {"echo \"$TARVO_KEPT_VARIABLE\"", "kept value\n", 0},
      {"readlink /proc/$$/fd/0 /proc/$$/fd/2", "/dev/null\n/dev/null\n", 0},
      {"[ -e /proc/$$/fd/" + std::to_string(leaked) + " ] && echo open || echo closed", "closed\n",
       0},
      {"exit 3", "", 3},
      {"/nonexistent/program", "", 127},
      {"kill -9 $$", "", -1},
      {"printf 'no line end'", "no line end", 0},
  };
  for (const Case& c : cases) {
    std::string output = "stale";
    EXPECT_EQ(RunShell(c.command, output), c.expected_status) << c.command;
    EXPECT_EQ(output, c.expected_output) << c.command;
  }
  close(leaked);
  for (const char* name :
       {"LD_PRELOAD", "LD_LIBRARY_PATH", "VELMORA_ERROR_REPORT_FILE", "TARVO_KEPT_VARIABLE"}) {
    unsetenv(name);
  }
}

TEST(ProcessLauncher, EnvironmentRequestsSetReplaceAndRemove) {
  setenv("TARVO_REPLACED", "old", 1);
  setenv("TARVO_REMOVED", "gone", 1);
  const char* const extra[] = {"TARVO_REPLACED=new", "TARVO_REMOVED", "TARVO_ADDED=1",
                               "TARVO_ADDED=2",      "=nameless",     nullptr};
  std::string output;
  EXPECT_EQ(
      CreateProcessWaitCollectOut(
          output, "echo \"$TARVO_REPLACED,${TARVO_REMOVED-unset},$TARVO_ADDED\"", false, extra),
      0);
  EXPECT_EQ(output, "new,unset,2\n");
  unsetenv("TARVO_REPLACED");
  unsetenv("TARVO_REMOVED");
}

TEST(ProcessLauncher, OutputLargerThanThePipeIsReadWhole) {
  std::string output;
  EXPECT_EQ(RunShell("head -c 1000000 /dev/zero | tr '\\0' x", output), 0);
  EXPECT_EQ(output, std::string(1000000, 'x'));
}

TEST(ProcessLauncher, InputAndOutputPipes) {
  int32_t in = 0;
  int32_t out = 1;
  const pid_t pid = CreateProcessWithPipes("tr a-z A-Z", true, &in, &out, nullptr);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(write(in, "quiet\n", 6), 6);
  close(in);
  char buffer[16] = {};
  EXPECT_EQ(read(out, buffer, sizeof(buffer)), 6);
  EXPECT_STREQ(buffer, "QUIET\n");
  close(out);
  EXPECT_EQ(Wait(pid), 0);
}

// A host thread that forks meanwhile must not keep the pipe's write end: the call would then wait
// for the stranger's child instead of our command.
TEST(ProcessLauncher, ReturnsWhenTheCommandEndsWhileAnotherThreadForks) {
  std::atomic<bool> stop{false};
  std::vector<pid_t> sleepers;
  std::thread forker([&] {
    while (!stop.load()) {
      const pid_t pid = fork();
      if (pid == 0) {
        execl("/bin/sleep", "sleep", "5", static_cast<char*>(nullptr));
        _exit(127);
      }
      if (pid > 0) sleepers.push_back(pid);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  for (int i = 0; i < 10; ++i) {
    const auto started = std::chrono::steady_clock::now();
    std::string output;
    EXPECT_EQ(RunShell("echo done", output), 0);
    EXPECT_EQ(output, "done\n");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << "run " << i;
  }
  stop = true;
  forker.join();
  for (const pid_t pid : sleepers) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// A host signal handler installed without SA_RESTART interrupts the reads: they are retried, and
// the output of a child that keeps writing is read to its end.
TEST(ProcessLauncher, InterruptedReadsGoOn) {
  struct sigaction action = {};
  struct sigaction previous = {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  const pthread_t reader = pthread_self();
  std::atomic<bool> stop{false};
  std::thread interrupter([&] {
    while (!stop.load()) {
      pthread_kill(reader, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::string output;
  const int32_t status =
      RunShell("for i in $(seq 100); do echo line$i; sleep 0.005; done; echo end", output);
  stop = true;
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(status, 0);
  std::string expected;
  for (int i = 1; i <= 100; ++i) expected += "line" + std::to_string(i) + "\n";
  EXPECT_EQ(output, expected + "end\n");
}

// Each call has its own pipe and child, while other host threads go on changing the memory that the
// children share until they execute the shell.
TEST(ProcessLauncher, ConcurrentCallsKeepTheirOwnOutput) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 15; ++i) {
        std::vector<std::string> churn(64, std::string(100 + i, 'c'));  // heap traffic meanwhile
        const std::string tag = std::to_string(t) + "." + std::to_string(i);
        std::string output;
        if (RunShell("echo " + tag + "; exit " + std::to_string(i), output) != i ||
            output != tag + "\n") {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// The child runs in the host's memory until exec: what it changes there must not reach the host.
// The host's blocked signals are unblocked in the child only, and the host's descriptor check stays
// on.
TEST(ProcessLauncher, ChildLeavesTheHostAsItWas) {
  sigset_t blocked;
  sigset_t previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previous), 0);
  std::string output;
  EXPECT_EQ(RunShell("grep SigBlk /proc/$$/status", output), 0);
  EXPECT_EQ(output, "SigBlk:\t0000000000000000\n");
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, &previous, &now);
  EXPECT_EQ(sigismember(&now, SIGTERM), 1);
  EXPECT_EQ(sigismember(&now, SIGUSR1), 1);
  EXPECT_EQ(sigismember(&now, SIGUSR2), 0);

  // Closing a descriptor that is not open still aborts the host (the default mode).
  const pid_t host = fork();
  if (host == 0) {
    std::string ignored;
    RunShell("true", ignored);
    const int fd = open("/dev/null", O_RDONLY);
    close(fd);
    SafeClose(fd);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(host, &status, 0), host);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << status;
}

TEST(ProcessLauncher, SameDescriptorForInputAndOutputIsRefused) {
  int32_t in = 1;
  int32_t out = 1;
  EXPECT_EQ(CreateProcessWithPipes("true", true, &in, &out, nullptr), -1);
}

}  // namespace
