/*
 * Runs real shell commands through the capturing functions and compares results, error texts and
 * log lines word for word, then feeds the truncation and logging helpers made-up bytes around the
 * 4096-byte limit. The command tests share a fixture that fixes PATH, since the error texts
 * contain the path the lookup found. Log lines are read back through a LogCapture that lives as
 * long as its scope.
 */
#include "agents/exec/run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents/base/log.h"
#include "agents/base/testing/log_capture.h"

namespace agent::exec {
namespace {

using base::testing::LogCapture;
using ::testing::EndsWith;
using ::testing::HasSubstr;

class RunTest : public ::testing::Test {
 protected:
  // The expected texts contain "/bin/sh", so the search has to reach /bin before /usr/bin,
  // whatever PATH the test was started with.
  void SetUp() override { setenv("PATH", "/sbin:/bin:/usr/sbin:/usr/bin", 1); }
};

TEST_F(RunTest, RunCommandReturnsCombinedOutput) {
  auto out = RunCommand("sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "out\nerr\n");
}

TEST_F(RunTest, FailuresCarryCommandLineCauseAndOutput) {
  struct Case {
    std::string label;
    std::vector<std::string> args;
    std::string want;
    std::string combined_output;  // RunCommand keeps the output untrimmed
  };
  const std::string kFailed = "Command execution failed: Command '";
  const Case cases[] = {
      {"stderr and status 3",
       {"-c", "echo bad >&2; exit 3"},
       kFailed + "/bin/sh -c echo bad >&2; exit 3' failed with 'exit status 3'. Output: bad",
       "\n"},
      {"silent status 1",
       {"-c", "exit 1"},
       kFailed + "/bin/sh -c exit 1' failed with 'exit status 1'. No output from the command",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SplitOutput split = RunCommandSplit("sh", c.args);
    EXPECT_EQ(split.error.Message(), c.want);
    EXPECT_EQ(split.output, "");
    auto combined = RunCommand("sh", c.args);
    ASSERT_FALSE(combined.ok());
    // The newline that echo writes stays at the end of RunCommand's message, whereas the split
    // form has trimmed it before formatting.
    EXPECT_EQ(combined.error().Message(), c.want + c.combined_output);
    // The exit status is text only.
    EXPECT_EQ(base::As<ExitError>(split.error), nullptr);
  }
  EXPECT_EQ(RunCommandSplit("sh", {"-c", "echo bad >&2; exit 3"}).error_output, "bad");
}

TEST_F(RunTest, UnknownProgramNamesTheLookupFailure) {
  // The lookup found no path, so the command line in the message starts with the bare name, unlike
  // the "/bin/sh" of the cases above.
  auto out = RunCommand("no-such-tool-4711", {"a"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Message(),
            "Command execution failed: Command 'no-such-tool-4711 a' failed with 'exec: "
            "\"no-such-tool-4711\": executable file not found in $PATH'. No output from the "
            "command");
}

TEST_F(RunTest, SplitTrimsAndBoundsEachStream) {
  // The doubled backslashes leave the escapes to the shell's printf, which writes white space
  // around each word.
  SplitOutput small =
      RunCommandSplit("sh", {"-c", "printf '  out \\n\\n'; printf '\\terr\\n' >&2"});
  ASSERT_FALSE(small.error);
  EXPECT_EQ(small.output, "out");
  EXPECT_EQ(small.error_output, "err");

  // 73400320 bytes are 70 MiB, 6 MiB over the limit. They are all the letter a, which trimming
  // leaves alone, so the size comes out as exactly the limit.
  SplitOutput flood = RunCommandSplit("sh", {"-c", "head -c 73400320 /dev/zero | tr '\\0' a"});
  ASSERT_FALSE(flood.error);
  EXPECT_EQ(flood.output.size(), kLimitedBufferMaxBytes);
}

TEST_F(RunTest, LogStderrWarnsOnlyOnSuccess) {
  LogCapture log;
  auto out = RunCommandLogStderr("sh", {"-c", "echo result; echo notice >&2"});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "result");
  EXPECT_THAT(log.Text(),
              HasSubstr("level=warning msg=\"Command succeeded with stderr output: notice\""));

  auto failed = RunCommandLogStderr("sh", {"-c", "echo notice >&2; exit 2"});
  EXPECT_FALSE(failed.ok());
  // The capture still holds the first call's warning, so the check looks for a text that only the
  // second call could bring: its command line.
  EXPECT_EQ(log.Text().find("exit 2"), std::string::npos);
}

TEST(RuneTruncate, CutsOnlyAtCharacterBoundaries) {
  const std::string e_acute = "\xc3\xa9";
  const std::string emoji = "\xf0\x9f\x98\x80";
  struct Case {
    std::string label;
    std::string input;
    std::size_t want;
  };
  // The sizes follow from where the last character starts. After 4093 letters the emoji takes
  // bytes 4093 to 4096, one more than fits, and is dropped whole; after 4092 it ends exactly at
  // the limit and only the z goes.
  const Case cases[] = {
      {"short", "abc", 3},
      {"ascii", std::string(5000, 'a'), 4096},
      {"two-byte char across the limit", std::string(4095, 'a') + e_acute, 4095},
      {"two-byte char at the limit", std::string(4094, 'a') + e_acute + "zz", 4096},
      {"four-byte char across the limit", std::string(4093, 'a') + emoji, 4093},
      {"four-byte char at the limit", std::string(4092, 'a') + emoji + "z", 4096},
      {"only continuation bytes", std::string(5000, '\x80'), 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(RuneTruncate(c.input).size(), c.want);
  }
}

TEST(LogCommandOutput, WholeUpTo4096ThenCutWithTotal) {
  {
    LogCapture log;
    LimitedBuffer empty;
    LogCommandOutput(empty, base::LogLevel::kInfo, "stdout:");
    EXPECT_EQ(log.Text(), "");
  }
  {
    LogCapture log;
    LimitedBuffer buffer;
    ASSERT_TRUE(buffer.Write(std::string(4096, 'a')).ok());
    LogCommandOutput(buffer, base::LogLevel::kInfo, "stdout:");
    // The newline right after the closing quote shows that no total was added.
    EXPECT_THAT(log.Text(), HasSubstr("msg=\"stdout: " + std::string(4096, 'a') + "\"\n"));
  }
  {
    LogCapture log;
    LimitedBuffer buffer;
    // One byte over the limit: the last letter is cut, but the total still counts it.
    ASSERT_TRUE(buffer.Write(std::string(4097, 'a')).ok());
    LogCommandOutput(buffer, base::LogLevel::kWarning, "stderr:");
    EXPECT_THAT(log.Text(), HasSubstr("level=warning msg=\"stderr: " + std::string(4096, 'a') +
                                      "... [total 4097 bytes]\"\n"));
  }
}

}  // namespace
}  // namespace agent::exec
