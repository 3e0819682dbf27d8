/*
 * Checks the assertion and close reactions by running a probe program under chosen settings, and
 * calls the parsers and the frame formatter directly. The assertion settings are read once per
 * process and some modes end it by a signal, so every probe run gets a fresh process. RunProbe
 * catches the two output streams in temporary files and returns them with the way the process
 * ended, and the tests compare these with the expected text, exit or signal.
 */
#include "plugin/foundation/errors/safe_assert.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "plugin/foundation/errors/internal/stack_walk.h"
#include "plugin/foundation/system/safe_close_mode.h"

extern char** environ;

namespace {

// The exit code counts only when exited is true and stays -1 otherwise; signal is 0 unless a
// signal ended the probe.
struct ProbeRun {
  bool exited = false;
  int exit_code = -1;
  int signal = 0;
  std::string out;
  std::string err;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the probe in a fresh process with the VELMORA_ variables replaced by `variables`.
ProbeRun RunProbe(const char* command, const std::vector<std::string>& variables) {
  char out_path[] = "/tmp/tarvo_probe_out_XXXXXX";
  char err_path[] = "/tmp/tarvo_probe_err_XXXXXX";
  const int out_fd = mkstemp(out_path);
  const int err_fd = mkstemp(err_path);
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    // Inherited settings are dropped so that the surroundings of the test run cannot change the
    // result. Searching backwards from position 0 matches the prefix only at the start.
    if (std::string(*e).rfind("VELMORA_", 0) != 0) environment.push_back(*e);
  }
  environment.insert(environment.end(), variables.begin(), variables.end());
  std::vector<char*> envp;
  // These pointers lead into the strings of environment, so that vector must not change before
  // execve has used them.
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    const char* argv[] = {TARVO_SAFE_ASSERT_PROBE, command, nullptr};
    execve(argv[0], const_cast<char**>(argv), envp.data());
    // Reached only when execve fails. It ends the child without running the test program's exit
    // handlers or flushing its copied output buffers.
    _exit(127);
  }
  int status = 0;
  // The files are read after this wait, when the probe has ended and its output is complete.
  waitpid(pid, &status, 0);
  close(out_fd);
  close(err_fd);
  ProbeRun run;
  run.exited = WIFEXITED(status);
  run.exit_code = run.exited ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  unlink(out_path);
  unlink(err_path);
  return run;
}

constexpr char kReport[] = "Assertion failed: x == y, file probe.cpp, line 12\n";

TEST(SafeAssert, DefaultReportsToStderrTraceAndGoesOn) {
  const ProbeRun run = RunProbe("assert", {});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.out, "returned 1 traces 2\n");  // the report and the stack listing
  EXPECT_EQ(run.err.rfind(kReport, 0), 0u) << run.err;
  // sizeof counts the terminating NUL too, so this asks for at least two characters beyond the
  // report.
  EXPECT_GT(run.err.size(), sizeof(kReport));  // stack lines follow the report
}

TEST(SafeAssert, LogToStdoutOnly) {
  const ProbeRun run =
      RunProbe("assert", {"VELMORA_SAFE_ASSERT=log", "VELMORA_SAFE_ASSERT_LOGFILE=stdout"});
  ASSERT_TRUE(run.exited);
  // The report comes first because it and the probe's own line pass through the same stdout stream
  // in that order.
  EXPECT_EQ(run.out, std::string(kReport) + "returned 1 traces 0\n");
  EXPECT_EQ(run.err, "");
}

TEST(SafeAssert, LogFileIsAppended) {
  char path[] = "/tmp/tarvo_assert_log_XXXXXX";
  const int fd = mkstemp(path);
  // The earlier line would be lost if the log were opened for writing from the start instead of
  // appending.
  ASSERT_EQ(write(fd, "earlier\n", 8), 8);
  close(fd);
  const ProbeRun run = RunProbe(
      "assert", {"VELMORA_SAFE_ASSERT=log", std::string("VELMORA_SAFE_ASSERT_LOGFILE=") + path});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.out, "returned 1 traces 0\n");
  EXPECT_EQ(ReadFile(path), std::string("earlier\n") + kReport);
  unlink(path);
}

TEST(SafeAssert, UnopenableLogFileKeepsStandardError) {
  const ProbeRun run = RunProbe(
      "assert", {"VELMORA_SAFE_ASSERT=log", "VELMORA_SAFE_ASSERT_LOGFILE=/nonexistent/dir/log"});
  EXPECT_EQ(run.err, kReport);
}

TEST(SafeAssert, HexTwentyFourLogsAndAborts) {
  // The value is read as 0x24, log 0x04 plus abort 0x20. The report is written before the abort,
  // and the probe never gets to print its result.
  const ProbeRun run = RunProbe("assert", {"VELMORA_SAFE_ASSERT=24"});
  EXPECT_EQ(run.signal, SIGABRT);
  EXPECT_EQ(run.err, kReport);
  EXPECT_EQ(run.out, "");
}

TEST(SafeAssert, UnknownWordDisablesEverything) {
  // The unknown word turns the whole value into "disabled": the log before it stays silent and the
  // abort after it does not happen.
  const ProbeRun run = RunProbe("assert", {"VELMORA_SAFE_ASSERT=log bogus abort"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.out, "returned 0 traces 0\n");
  EXPECT_EQ(run.err, "");
}

TEST(SafeAssert, BreakWithoutDebuggerReportsAndReturns) {
  const ProbeRun run = RunProbe("assert", {"VELMORA_SAFE_ASSERT=break log"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.out, "returned 1 traces 0\n");
  EXPECT_EQ(run.err, kReport);
  // Confirms what the case rests on, that a probe started this way has no tracer.
  EXPECT_EQ(RunProbe("debugger", {}).out, "attached 0\n");
}

TEST(SafeAssert, BoostAssertionsGoThroughTheHandler) {
  const ProbeRun run = RunProbe("boost", {"VELMORA_SAFE_ASSERT=log"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.out, "went on\n");
  // The file name depends on how the probe was built, so only the text in front of it is compared.
  EXPECT_NE(run.err.find("Assertion failed: zero == 1, file "), std::string::npos) << run.err;
}

TEST(SafeAssert, UnexpectedErrorNamesModuleAndSystemText) {
  const ProbeRun run = RunProbe("unexpected", {"VELMORA_SAFE_ASSERT=log"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.err,
            "tarvo_safe_assert_probe: probe.cpp:9: open: Unexpected error: No such file or "
            "directory.\n");
}

TEST(ParseSafeAssertFlags, ReadsWordsAndNumbers) {
  // Digits are hexadecimal with or without the prefix, so "10" gives 0x10. "-1" has every bit set,
  // the log bit among them, which is why it also chooses the log.
  const struct {
    const char* value;
    int32_t flags;
    bool log_chosen;
  } kCases[] = {{nullptr, 0x4E, false},
                {"", 0x4E, false},
                {"log", 0x04, true},
                {"event stack", 0x48, false},
                {"break  msgbox", 0x11, false},
                {"24", 0x24, true},
                {"0x24", 0x24, true},
                {"10", 0x10, false},
                {"-1", -1, true},
                {"0", -1, false},  // not a number form (0), and no known word
                {"log bogus", -1, true},
                {"bogus log", -1, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    bool log_chosen = false;
    EXPECT_EQ(ParseSafeAssertFlags(c.value, log_chosen), c.flags);
    EXPECT_EQ(log_chosen, c.log_chosen);
  }
}

TEST(SafeClose, ModesReactToABadDescriptor) {
  ProbeRun run = RunProbe("close", {});  // unset: abort
  EXPECT_EQ(run.signal, SIGABRT);
  run = RunProbe("close", {"VELMORA_SAFE_CLOSE=quiet"});
  ASSERT_TRUE(run.exited);
  // On Linux errno 9 is EBADF, so the close failure reaches the caller with its cause intact.
  EXPECT_EQ(run.out, "close -1 errno 9\n");
  // With both words given the break wins, and the trap is raised although no debugger is attached,
  // unlike the break of a failed assertion.
  run = RunProbe("close", {"VELMORA_SAFE_CLOSE=abort,break"});
  EXPECT_EQ(run.signal, SIGTRAP);
}

TEST(SafeClose, SwitchedOffCheckReturnsTheFailure) {
  const ProbeRun run = RunProbe("close-unchecked", {});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.out, "close -1 errno 9\n");
}

TEST(SafeFclose, AnyFailureReactsByMode) {
  ProbeRun run = RunProbe("fclose", {"VELMORA_SAFE_CLOSE=quiet"});
  ASSERT_TRUE(run.exited);
  EXPECT_EQ(run.out, "fclose -1\n");
  run = RunProbe("fclose", {});
  EXPECT_EQ(run.signal, SIGABRT);
}

// An empty value is not the same as an unset one: null selects the abort, while an empty text
// names no reaction and just returns the failure.
TEST(ParseSafeCloseMode, BreakWinsOverAbort) {
  EXPECT_EQ(ParseSafeCloseMode(nullptr), kSafeCloseAbort);
  EXPECT_EQ(ParseSafeCloseMode("abort"), kSafeCloseAbort);
  EXPECT_EQ(ParseSafeCloseMode("abort break"), kSafeCloseBreak);
  EXPECT_EQ(ParseSafeCloseMode(""), kSafeCloseReturn);
  EXPECT_EQ(ParseSafeCloseMode("none"), kSafeCloseReturn);
}

// The mangled name comes out demangled and the columns are padded to fixed widths. A frame without
// an offset keeps that column blank, and text without a module part is passed on with padding
// only.
TEST(FormatStackFrame, SplitsModuleNameOffsetAndRest) {
  EXPECT_EQ(FormatStackFrame("/lib/x.so(_ZN3Foo3BarEv+0x1f) [0x1234]"),
            "/lib/x.so                      ( Foo::Bar()                                + 0x1f  )"
            "  [0x1234]");
  EXPECT_EQ(FormatStackFrame("/lib/x.so(main) [0x1]"),
            "/lib/x.so                      ( main                                          "
            "    )  [0x1]");
  EXPECT_EQ(FormatStackFrame("[0x1234]"), "[0x1234]                                ");
}

}  // namespace
