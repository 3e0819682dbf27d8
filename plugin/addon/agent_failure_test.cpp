/*
 * Checks how the message of a failed agent run comes about, from the bare text search up to the
 * finished error. `Record` builds log lines in the agents' shape, and the first tests feed them
 * straight to `FindAgentFailure`. The next test writes files to a temporary directory and reads
 * them back from given offsets. The last one joins both: it takes the log's end between two runs,
 * as a caller does, and compares the whole text from `AddAgentCause`, so a changed wording in the
 * message catalog shows up here too.
 */
#include "plugin/addon/agent_failure.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/addon/command_runner.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/utf8.h"

namespace AppBackup::Tarvo {
namespace {

using file_testing::TempDir;

// A line counts as a record only when it starts with `time=`, so every line from `Record` begins
// with this.
constexpr char kTime[] = "time=\"2026-12-18T10:00:00Z\"";

// `message` goes in as it stands, so a text with blanks has to bring its own quotes and escapes.
// An empty one leaves the `msg` key out altogether.
std::string Record(const std::string& level, const std::string& message) {
  return std::string(kTime) + " level=" + level + (message.empty() ? "" : " msg=" + message) + "\n";
}

// The search runs backwards from the end of the text, first for a fatal record, then for an error
// with text. That is why "second" wins over "first" and an error logged after the fatal record is
// not picked up.
TEST(FindAgentFailure, TakesTheLastFatalRecordAndTheErrorBeforeIt) {
  // The near misses fail at different points: `fatality` passes the quick look at the first `
  // level=` and fails the comparison of the whole value, while a level inside a message is not
  // reached because the first ` level=` of that line says `info`.
  struct Case {
    const char* label;
    std::string text;
    std::string fatal;
    std::string last_error;
  } const cases[] = {
      {"quoted", Record("info", "Running") + Record("fatal", "\"can't connect: refused\""),
       "can't connect: refused", ""},
      {"bare, before the log format", "time=2026 level=fatal msg=broken\n", "broken", ""},
      {"quotes, backslashes, line breaks and tabs undone, other escapes kept",
       Record("fatal", R"("a \"b\" c\\d\ne\x01\tf")"), "a \"b\" c\\d\ne\\x01\tf", ""},
      {"lines as lines, without blank ones or runtime function names",
       Record("fatal", R"("1 error(s) decoding:\n\n* cannot parse 'mysql_freeze_attempts' as int: )"
                       R"(strconv.ParseInt: parsing \"abc\": invalid syntax\n")"),
       "1 error(s) decoding:\n* cannot parse 'mysql_freeze_attempts' as int: parsing \"abc\": "
       "invalid syntax",
       ""},
      {"function names anywhere in a line",
       Record("fatal",
              R"("invalid argument \"x\" for \"--verbose\" flag: strconv.ParseBool: parsing )"
              R"(\"x\": invalid syntax; bufio.Scanner: token too long")"),
       "invalid argument \"x\" for \"--verbose\" flag: parsing \"x\": invalid syntax; token too "
       "long",
       ""},
      {"what only looks like one stays",
       Record("fatal", R"("host web1.example: down; a.B:c; Pkg.Func: x; x.Y:")"),
       "host web1.example: down; a.B:c; Pkg.Func: x; x.Y:", ""},
      {"the last of two", Record("fatal", "first") + Record("fatal", "second"), "second", ""},
      {"no line end", Record("fatal", "\"end\"").substr(0, Record("fatal", "\"end\"").size() - 1),
       "end", ""},
      {"CR LF", std::string(kTime) + " level=fatal msg=\"crlf\"\r\n", "crlf", ""},
      {"full stops and blanks dropped", Record("fatal", "\"done. \""), "done", ""},
      {"the last error before the fatal record",
       Record("error", "\"first cause\"") + Record("error", "\"no answer from the server\"") +
           Record("warning", "\"w\"") + Record("fatal", "\"attempts exceeded, check logs above\"") +
           Record("error", "\"after the end\""),
       "attempts exceeded, check logs above", "no answer from the server"},
      {"errors alone are not fatal", Record("error", "\"no\""), "", ""},
      {"a level that only starts with fatal", Record("fatality", "\"no\""), "", ""},
      {"fatal inside a message", Record("info", "\"x level=fatal msg=y\""), "", ""},
      {"not a record", "level=fatal msg=x\n", "", ""},
      {"quote never closed", Record("fatal", "\"open"), "", ""},
      {"fatal without message", Record("error", "e") + Record("fatal", ""), "", ""},
      {"nothing", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const AgentFailure failure = FindAgentFailure(c.text);
    EXPECT_EQ(failure.fatal, c.fatal);
    // A fatal record without text ends the search, so the error "e" logged before it is not
    // reported either.
    EXPECT_EQ(failure.last_error, c.last_error);
  }
}

TEST(FindAgentFailure, LongMessagesAreCutAtACharacter) {
  // "é" is two bytes: at the bound the cut falls inside one and moves back to its start.
  std::string accented = "x";
  while (accented.size() < 3000) accented += "\xC3\xA9";
  // After the leading "x" the characters start at odd offsets. Offset 1024 therefore holds a
  // second byte, and the cut moves back to 1023. The dots come on top of the bound, which makes
  // 1026 bytes.
  EXPECT_EQ(FindAgentFailure(Record("fatal", "\"" + accented + "\"")).fatal,
            accented.substr(0, kAgentMessageBytes - 1) + "...");
  // One byte over the bound, all of it ASCII, so the cut stays at exactly 1024.
  const std::string plain(kAgentMessageBytes + 1, 'p');
  const AgentFailure failure = FindAgentFailure(Record("error", plain) + Record("fatal", plain));
  EXPECT_EQ(failure.fatal, plain.substr(0, kAgentMessageBytes) + "...");
  EXPECT_EQ(failure.last_error, plain.substr(0, kAgentMessageBytes) + "...");
  // Exactly 1024 bytes still fit and get no dots.
  EXPECT_EQ(FindAgentFailure(Record("fatal", plain.substr(1))).fatal, plain.substr(1));
}

TEST(ReadAgentLogSince, ReadsWhatARunAddedBounded) {
  TempDir temp;
  const std::string log = temp / "agent.log";
  EXPECT_EQ(AgentLogEnd(log), 0u);
  EXPECT_EQ(ReadAgentLogSince(log, 0), "");
  file_testing::WriteFileBytes(log, "earlier\nlater\n");
  EXPECT_EQ(AgentLogEnd(log), 14u);
  // Offset 8 is the byte after "earlier\n".
  EXPECT_EQ(ReadAgentLogSince(log, 8), "later\n");
  EXPECT_EQ(ReadAgentLogSince(log, 14), "");
  // Shorter than where the run started: a new file, read whole.
  EXPECT_EQ(ReadAgentLogSince(log, 100), "earlier\nlater\n");
  // Only the end of a long run's records.
  const std::string many(kAgentLogTailBytes + 10, 'm');
  // The file has 4 + 65546 = 65550 bytes, so reading starts at 65550 - 65536 = 14, past "head" and
  // the first ten letters.
  file_testing::WriteFileBytes(log, "head" + many);
  EXPECT_EQ(ReadAgentLogSince(log, 0), many.substr(10));
  EXPECT_EQ(AgentLogEnd(temp.path()), 0u);
  // A directory can be opened for reading, so it is the check for a regular file after the open
  // that leaves this empty.
  EXPECT_EQ(ReadAgentLogSince(temp.path(), 0), "");
}

// Stands in for the error of a failed command, so that the cases can choose its text without
// running a process.
Common::Error RunnerError(const std::string& text) {
  return InitErrorWithMessage(TARVO_ERROR_SITE(0x1234), kCommandFailedErrorCode,
                              Utf8ToUtf16String(text.c_str()).c_str());
}

TEST(AddAgentCause, OutputFirstThenTheRunsPartOfTheLog) {
  TempDir temp;
  const std::string log = temp / "freeze.log";
  file_testing::WriteFileBytes(log, Record("fatal", "\"an earlier run\""));
  // Has to be taken before the new records are written, else the run's own part of the log would
  // be skipped.
  const uint64_t start = AgentLogEnd(log);
  file_testing::WriteFileBytes(log, Record("fatal", "\"an earlier run\"") +
                                        Record("error", "\"the cause\"") +
                                        Record("fatal", "\"from the log\""));
  // An output record that differs from the log's is used alone, without the log's error. When both
  // fatal messages are equal, the log's findings replace the output's and bring "the cause" along.
  // The quote "x" stays in the text because it is not the last line of the output given.
  struct Case {
    const char* label;
    std::string runner;
    std::string output;
    uint64_t start;
    std::string text;
  } const cases[] = {
      {"from the log", "Command 'a' has failed with exit code 1.", "", start,
       "Command 'a' has failed with exit code 1. The agent failed with: from the log. Its last "
       "error before that: the cause. The agent's log is " +
           log + "."},
      {"from the output", "Command 'a' has failed with exit code 1. Last output line: x",
       Record("fatal", "\"from the output\""), start,
       "Command 'a' has failed with exit code 1. Last output line: x. The agent failed with: from "
       "the output. The agent's log is " +
           log + "."},
      {"the output repeats the log's fatal record",
       "Command 'a' has failed with exit code 1. Last output line: x",
       Record("fatal", "\"from the log\""), start,
       "Command 'a' has failed with exit code 1. Last output line: x. The agent failed with: from "
       "the log. Its last error before that: the cause. The agent's log is " +
           log + "."},
      {"nothing of this run", "Command 'a' has failed with exit code 1.", "", AgentLogEnd(log),
       "Command 'a' has failed with exit code 1. The agent's log is " + log + "."},
      // The raw record the runner quoted gives way to its message, as lines.
      {"the last output line is the fatal record",
       "Command 'a' has failed with exit code 1." +
           ConvertToUtf8(LastOutputLineText(Record("fatal", "\"two\\n\\nlines\""))),
       Record("fatal", "\"two\\n\\nlines\""), start,
       "Command 'a' has failed with exit code 1. The agent failed with: two\nlines. The agent's "
       "log is " +
           log + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Common::Error error = AddAgentCause(RunnerError(c.runner), c.output, log, c.start);
    // The added text must not change the code, by which a caller can still tell a failed command.
    EXPECT_EQ(error.GetCode(), kCommandFailedErrorCode);
    EXPECT_EQ(ConvertToUtf8(error.GetText()), c.text);
  }
}

}  // namespace
}  // namespace AppBackup::Tarvo
