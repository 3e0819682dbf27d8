/*
 * Checks the log's text format, its threshold and its behaviour on real descriptors. The
 * formatting tests call pure functions, while those that redirect the process-wide logger use a
 * fixture that puts the output back. They read the records back through a pseudo-terminal, a pipe
 * or a temporary file, and the last one forks children so that a process can end while its syncs
 * are deferred.
 */
#include "agents/base/log.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "agents/base/log_sync.h"

namespace agent::base {
namespace {

TEST(LogLine, QuotesOnlyWhatIsNotBare) {
  struct Case {
    std::string_view message;
    std::string_view line;
  };
  // The time "T 1" holds a space, so each line also shows a quoted value next to a bare level. In
  // the bell case the control byte becomes \a and the valid UTF-8 letter stays as it is, while the
  // lone byte 0xff, which is not UTF-8, becomes \xff.
  const Case cases[] = {
      {"started", "time=\"T 1\" level=info msg=started\n"},
      {"a/b-c.d@e^f_g+h", "time=\"T 1\" level=info msg=a/b-c.d@e^f_g+h\n"},
      {"two words", "time=\"T 1\" level=info msg=\"two words\"\n"},
      {"say \"hi\"\\", "time=\"T 1\" level=info msg=\"say \\\"hi\\\"\\\\\"\n"},
      {"tab\there\n", "time=\"T 1\" level=info msg=\"tab\\there\\n\"\n"},
      {"bell\a caf\xc3\xa9 \xff", "time=\"T 1\" level=info msg=\"bell\\a caf\xc3\xa9 \\xff\"\n"},
      {"", "time=\"T 1\" level=info\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(FormatLogLine("T 1", LogLevel::kInfo, c.message, true), c.line);
  }
}

TEST(LogLine, EmptyValueIsBareBeforeFormatIsInstalled) {
  EXPECT_EQ(FormatLogValue("", false), "");
  EXPECT_EQ(FormatLogValue("", true), "\"\"");
}

TEST(LogLevel, TraceIsNeverEnabled) {
  SetLogLevel(LogLevel::kDebug);
  EXPECT_TRUE(LogEnabled(LogLevel::kDebug));
  EXPECT_FALSE(LogEnabled(LogLevel::kTrace));
  // Besides preparing the next two checks, this leaves the process-wide threshold at its default
  // for later tests.
  SetLogLevel(LogLevel::kInfo);
  EXPECT_FALSE(LogEnabled(LogLevel::kDebug));
  EXPECT_TRUE(LogEnabled(LogLevel::kWarning));
}

}  // namespace
}  // namespace agent::base

namespace agent::base {
namespace {

// Restores the process-wide log output and threshold a test changed.
class LogOutputTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_fd_ = GetLogOutput(); }
  // Going through SetLogOutput also clears the durable flag that a test may have set. The
  // threshold is not saved but put back to the default.
  void TearDown() override {
    SetLogOutput(saved_fd_);
    SetLogLevel(LogLevel::kInfo);
  }
  int saved_fd_ = 2;
};

TEST_F(LogOutputTest, TerminalGetsTheColouredLayout) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Raw mode turns off the terminal's output processing, which could otherwise send the line feed
  // as a carriage return and a line feed and break the exact comparison below.
  struct termios raw {};
  ::tcgetattr(slave, &raw);
  ::cfmakeraw(&raw);
  ::tcsetattr(slave, TCSANOW, &raw);
  SetLogOutput(slave);
  LogWarn("disk {} full", "/dev/sda1");
  char buf[256];
  const ssize_t n = ::read(master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  const std::string line(buf, static_cast<std::size_t>(n));
  // Upper-case level padded to seven in its colour, whole seconds since start, padded message.
  const std::string prefix = "\x1b[33mWARNING\x1b[0m[";
  ASSERT_EQ(line.substr(0, prefix.size()), prefix) << line;
  // Only checked for being digits, since the value depends on how long the process has run.
  const std::string secs = line.substr(prefix.size(), 4);
  EXPECT_EQ(secs.find_first_not_of("0123456789"), std::string::npos) << line;
  // The message has 19 characters, so padding to 44 adds 25 spaces.
  EXPECT_EQ(line.substr(prefix.size() + 4), "] disk /dev/sda1 full" + std::string(25, ' ') + "\n");
  ::close(slave);
  ::close(master);
}

TEST_F(LogOutputTest, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  SetLogOutput(fds[1]);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::string collected;
  // Has to drain the pipe while the writers run: 800 lines of more than 300 bytes are well over
  // what a pipe holds by default, so the writers would otherwise block and never be joined.
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) collected.append(buf, n);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LogInfo("writer {} line {} {}", t, i, std::string(300, 'x'));
    });
  }
  for (auto& w : writers) w.join();
  // The logger lets go of the pipe before its write end is closed. That close then gives the
  // reader its end of file, without which the join below would hang.
  SetLogOutput(saved_fd_);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  // The message contains spaces and is therefore quoted, so an intact line ends in the 300 letters
  // and a closing quote.
  const std::string tail = std::string(300, 'x') + "\"";
  std::istringstream in(collected);
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    ASSERT_EQ(line.rfind("time=\"", 0), 0u) << line;
    ASSERT_NE(line.find("\" level=info msg=\"writer "), std::string::npos) << line;
    ASSERT_EQ(line.substr(line.size() - tail.size()), tail) << line;
    // One equals sign each for time, level and msg; a piece of another record mixed in could add
    // more.
    ASSERT_EQ(std::count(line.begin(), line.end(), '='), 3) << line;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// Lines whose sync is deferred are written at once, in order, not held back: a process that dies
// before the resume (killed, crashed) has still put every line in its file.
TEST_F(LogOutputTest, DeferredSyncLinesAreInTheFileBeforeTheResume) {
  char path[] = "/tmp/log-test.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  // A child works on its own copy of the logger state, so the parent's output and deferral stay as
  // they were. The inherited descriptor shares its file offset with the parent, so later writers
  // continue after the child's lines instead of overwriting them.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SetDurableLogOutput(fd);
    LogInfo("before the deferral");
    DeferLogSync();
    LogInfo("held {}", 1);
    LogWarn("held {}", 2);
    ::_exit(7);  // no resume, no exit handlers
  }
  int status = 0;
  // Waiting here, before the next process writes, is what fixes the order of the lines in the
  // file.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
  // One that ends through ExitProcess while deferring leaves the lines to the kernel's writeback.
  const pid_t ending = ::fork();
  ASSERT_GE(ending, 0);
  if (ending == 0) {
    SetDurableLogOutput(fd);
    DeferLogSync();
    LogInfo("held to the end");
    // Ends in _Exit, so the child does not return into the test runner.
    ExitProcess(8);
  }
  ASSERT_EQ(::waitpid(ending, &status, 0), ending);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 8);
  SetDurableLogOutput(fd);
  DeferLogSync();
  LogInfo("in the parent");
  ResumeLogSync();
  LogInfo("after the resume");
  SetLogOutput(saved_fd_);
  ::close(fd);
  std::ifstream in(path);
  std::vector<std::string> messages;
  // The time differs from run to run, so each line is compared from " level" on.
  for (std::string line; std::getline(in, line);)
    messages.push_back(line.substr(line.find(" level")));
  ::unlink(path);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          " level=info msg=\"before the deferral\"",
                          " level=info msg=\"held 1\"",
                          " level=warning msg=\"held 2\"",
                          " level=info msg=\"held to the end\"",
                          " level=info msg=\"in the parent\"",
                          " level=info msg=\"after the resume\"",
                      }));
}

}  // namespace
}  // namespace agent::base
