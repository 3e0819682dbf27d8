/*
 * Hands the runner real shell commands and the agent binary, then compares the returned error, the
 * output and the log and trace records that skrivo collected meanwhile. Taking the records also
 * clears them, so a test takes them after each run and can count exactly what that run left.
 * ReadMetadata is run over a real directory for its bytes and errors, and over a scripted one to
 * count its reads.
 */
#include "plugin/addon/command_runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/skrivo/skrivo.h"
#include "plugin/file/local/posix_dir.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/file/model/testing/scripted_files.h"

namespace AppBackup::Tarvo {
namespace {

using file_testing::TempDir;

// Keeps the low byte of each UTF-16 unit, which is exact for ASCII, as the messages compared here
// are.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += static_cast<char>(c);
  return out;
}

class CommandRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skrivo::TakeLogRecords();
    skrivo::TakeTraceRecords();
  }
};

TEST_F(CommandRunnerTest, SuccessLogsTheCommandAndItsOutput) {
  std::string output;
  EXPECT_EQ(CreateProcessWaitCollectOutProcessError("echo out 2>&1", output).GetCode(), 0u);
  EXPECT_EQ(output, "out\n");
  const auto logs = skrivo::TakeLogRecords();
  ASSERT_EQ(logs.size(), 2u);
  // Success leaves two records in this order: a notice in the log with the empty name, then the
  // output itself in "tarvo_addon".
  EXPECT_EQ(logs[0].log_name, "");
  EXPECT_EQ(logs[0].level, 1);
  EXPECT_EQ(logs[0].text,
            "Command `echo out 2>&1` was run successfully. Check tarvo_addon log for output");
  const skrivo::LineTagInfo* tag = skrivo::DescribeLineTag(logs[0].line_tag);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->file, "exec_utils");
  EXPECT_NE(tag->function.find("CreateProcessWaitCollectOutProcessError"), std::string::npos);
  EXPECT_EQ(logs[1].log_name, "tarvo_addon");
  EXPECT_EQ(logs[1].level, 1);
  EXPECT_EQ(logs[1].text, "out\n");
  EXPECT_TRUE(skrivo::TakeTraceRecords().empty());
}

TEST_F(CommandRunnerTest, FailureQuotesCommandStatusAndLastLine) {
  // `output_logs` is 0 for a command that printed nothing, whose message then has no last line and
  // no pointer to the log. The killed shell has no exit status and is reported as -1. The 1030
  // zeros are cut to 1024 plus "...", and the sentence's own full stop makes the fourth dot.
  struct Case {
    std::string command;
    std::string message;
    size_t output_logs;
  } const cases[] = {
      {"exit 3", "Command 'exit 3' has failed with exit code 3.", 0},
      {"echo first; printf 'last\\r\\n'; exit 1 2>&1",
       "Command 'echo first; printf 'last\\r\\n'; exit 1 2>&1' has failed with exit code 1. Last "
       "output line: last. For details check tarvo_addon log",
       1},
      {"echo dying; kill -9 $$",
       "Command 'echo dying; kill -9 $$' has failed with exit code -1. Last output line: dying. "
       "For details check tarvo_addon log",
       1},
      // A last line longer than an error quotes is cut.
      {"printf 'first\\n%01030d' 0; exit 1",
       "Command 'printf 'first\\n%01030d' 0; exit 1' has failed with exit code 1. Last output "
       "line: " +
           std::string(1024, '0') + ".... For details check tarvo_addon log",
       1},
      {"/nonexistent/program 2>&1",
       "Command '/nonexistent/program 2>&1' has failed with exit code 127. Last output line: "
       "/bin/bash: line 1: /nonexistent/program: No such file or directory. For details check "
       "tarvo_addon log",
       1},
  };
  for (const Case& c : cases) {
    std::string output;
    const Common::Error error = CreateProcessWaitCollectOutProcessError(c.command, output);
    EXPECT_EQ(error.GetCode(), kCommandFailedErrorCode) << c.command;
    EXPECT_EQ(Narrow(error.GetText()), c.message);
    const auto logs = skrivo::TakeLogRecords();
    ASSERT_EQ(logs.size(), c.output_logs) << c.command;
    // The whole output comes in one unframed record, since the longest here is 6 + 1030 = 1036
    // bytes. A failure logs it at level 4, where a success uses level 1.
    for (const auto& log : logs) {
      EXPECT_EQ(log.log_name, "tarvo_addon");
      EXPECT_EQ(log.level, 4);
      EXPECT_EQ(log.text, output);
    }
    // The runner traces the failure itself, once, so a caller such as WriteAccountTree can return
    // without a warning of its own.
    const auto traces = skrivo::TakeTraceRecords();
    ASSERT_EQ(traces.size(), 1u) << c.command;
    EXPECT_EQ(traces[0].kind, skrivo::TraceKind::kError);
    EXPECT_EQ(traces[0].level, 3);
    EXPECT_EQ(traces[0].codes, std::vector<uint32_t>{kCommandFailedErrorCode});
  }
}

TEST_F(CommandRunnerTest, LongOutputIsLoggedInFramedChunks) {
  // 200 lines of 100 bytes, LF included, give exactly 20000 bytes, as long as the unbroken text of
  // 'c', so the two cases differ only in where they can be cut.
  std::string lines;
  while (lines.size() < 20000) lines += std::string(99, 'l') + "\n";
  // Framing begins at 8192 bytes, even though that still fits one buffer; 8191 is the longest
  // output logged bare. An empty output leaves no record at all.
  struct Case {
    std::string output;
    std::vector<size_t> buffers;  // sizes between the frame lines, or the one unframed buffer
    bool framed;
  } const cases[] = {
      {"", {}, false},
      {std::string(8191, 'a'), {8191}, false},
      {std::string(8192, 'b'), {8192}, true},
      {std::string(20000, 'c'), {8192, 8192, 3616}, true},
      // 81 lines of 100 bytes fit in 8193 bytes: each chunk ends before the 82nd line's LF.
      {lines, {8099, 8099, lines.size() - 2 * 8100}, true},
  };
  for (const Case& c : cases) {
    LogLongOutput(c.output, 2);
    auto logs = skrivo::TakeLogRecords();
    if (c.framed) {
      ASSERT_GE(logs.size(), 2u);
      EXPECT_EQ(logs.front().text, "Start of long output");
      EXPECT_EQ(logs.back().text, "End of long output");
      logs = std::vector<skrivo::LogRecord>(logs.begin() + 1, logs.end() - 1);
    }
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& log : logs) {
      EXPECT_EQ(log.log_name, "tarvo_addon");
      EXPECT_EQ(log.level, 2);
      sizes.push_back(log.text.size());
      joined += log.text;
    }
    EXPECT_EQ(sizes, c.buffers) << c.output.size();
    std::string without_cut_line_ends = c.output;
    // The LF at which a chunk is cut is not logged: here those at offsets 8099 and 16199. Erasing
    // the first moves the second to 16198 = 2 * 8099, so the two calls cannot be swapped. The case
    // is picked by its place in the table and must stay fifth.
    if (&c == &cases[4]) {
      without_cut_line_ends.erase(8099, 1);
      without_cut_line_ends.erase(2 * 8099, 1);
    }
    EXPECT_EQ(joined, without_cut_line_ends);
  }
}

TEST_F(CommandRunnerTest, RunsTheAgent) {
  TempDir temp;
  std::string output;
  const std::string version =
      std::string(TARVO_QUILL_AGENT) + " version --log-output " + (temp / "v.log") + " 2>&1";
  EXPECT_EQ(CreateProcessWaitCollectOutProcessError(version, output).GetCode(), 0u);
  EXPECT_EQ(output, "Version:       " AGENT_VERSION "\nBuild Number:  " AGENT_BUILD_NUMBER
                    "\nBuild Date:    " AGENT_BUILD_DATE "\nBrunch Name:   " AGENT_BRANCH_NAME
                    "\nCommit:        " AGENT_COMMIT_HASH "\n");
  const auto logs = skrivo::TakeLogRecords();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].level, 1);
  EXPECT_EQ(logs[0].text,
            "Command `" + version + "` was run successfully. Check tarvo_addon log for output");
  EXPECT_NE(skrivo::DescribeLineTag(logs[0].line_tag), nullptr);
  EXPECT_EQ(logs[1].log_name, "tarvo_addon");
  EXPECT_EQ(logs[1].level, 1);
  EXPECT_EQ(logs[1].text, output);

  // A directory where the log file should be: the agent's fatal line is quoted.
  const std::string failing =
      std::string(TARVO_QUILL_AGENT) + " version --log-output " + temp.path() + " 2>&1";
  const Common::Error error = CreateProcessWaitCollectOutProcessError(failing, output);
  EXPECT_EQ(error.GetCode(), kCommandFailedErrorCode);
  const std::string text = Narrow(error.GetText());
  // The agent's line starts with the time of the run, so only the text before it and the tail
  // after it can be compared.
  const std::string head =
      "Command '" + failing + "' has failed with exit code 1. Last output line: time=";
  EXPECT_EQ(text.substr(0, head.size()), head) << text;
  const std::string tail =
      " level=fatal msg=\"Error on opening log file\". For details check tarvo_addon log";
  // Guards the subtraction below, which would wrap around for a shorter text and make substr
  // throw.
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
  const auto failure_logs = skrivo::TakeLogRecords();
  ASSERT_EQ(failure_logs.size(), 1u);
  EXPECT_EQ(failure_logs[0].level, 4);
  const auto traces = skrivo::TakeTraceRecords();
  ASSERT_EQ(traces.size(), 1u);
  EXPECT_EQ(traces[0].level, 3);
}

TEST(GetLastOutputLine, Cases) {
  // A line of CR alone counts as empty, so "a\nbb\n\r\n" gives "bb"; a CR at either end of the
  // line is dropped even with no LF near it.
  const std::pair<std::string, std::string> cases[] = {
      {"a\nbb\n\r\n", "bb"},      {"x", "x"}, {"\n\n", ""}, {"", ""}, {"one\r\ntwo", "two"},
      {"\rcr only\r", "cr only"},
  };
  for (const auto& [output, line] : cases) EXPECT_EQ(GetLastOutputLine(output), line) << output;
}

TEST(HasGzipMagic, Cases) {
  EXPECT_TRUE(HasGzipMagic("\x1f\x8b"));
  EXPECT_TRUE(HasGzipMagic("\x1f\x8b\x08 rest"));
  EXPECT_FALSE(HasGzipMagic("\x1f"));
  EXPECT_FALSE(HasGzipMagic(""));
  EXPECT_FALSE(HasGzipMagic("\x8b\x1f"));
}

TEST(ReadMetadata, ReadsWholeFilesAndNamesAMissingOne) {
  TempDir temp;
  posix_dir directory(temp.path());
  for (const size_t size : {size_t{0}, size_t{4096}, size_t{4097}, size_t{10000}}) {
    std::string bytes(size, '\0');
    // The low byte of i * 7 runs through all 256 values, as 7 is odd, so NUL, CR and LF have to
    // come back unchanged too.
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
    file_testing::WriteFileBytes(temp / "meta", bytes);
    // Old content must be replaced, not added to, by an empty file as well and, below, by a failed
    // open.
    std::string content = "stale";
    EXPECT_EQ(ReadMetadata(directory, u"meta", content).GetCode(), 0u) << size;
    EXPECT_EQ(content, bytes) << size;
  }
  std::string content = "stale";
  const Common::Error missing = ReadMetadata(directory, u"missing/meta.json", content);
  EXPECT_EQ(missing.GetCode(), kFileNotFoundErrorCode);
  EXPECT_EQ(missing.GetText(), u"File missing/meta.json was not found");
  EXPECT_EQ(content, "");
}

// A directory whose every entry is one scripted file; counts the reads of the files it handed out.
class ScriptedDir : public i_dir {
 public:
  // Reading fails at offset `fail_at`; UINT64_MAX lies beyond the sizes used here and so means no
  // failure.
  ScriptedDir(size_t size, uint64_t fail_at) : size_(size), fail_at_(fail_at) {}
  uint32_t reads = 0;

  // Ignores the name and the flag; each call makes a new file that the caller owns.
  i_file* OpenI(const char16_t*, bool) override {
    class Counted : public file_testing::ChunkedSource {
     public:
      Counted(std::vector<uint8_t> data, uint32_t& total)
          : ChunkedSource(data, 4096), total_(total) {}
      // The count reaches the directory only when the file is destroyed, so `reads` is complete
      // once ReadMetadata has let go of its file, and the directory must outlive it.
      ~Counted() override { total_ += reads; }

     private:
      uint32_t& total_;
    };
    auto* file = new Counted(std::vector<uint8_t>(size_, 'm'), reads);
    file->fail_at = fail_at_;
    return file;
  }
  // Stubs that only make the class concrete: files come from the overload by name alone.
  i_file* OpenI(iterator*, bool) override { return nullptr; }
  i_file* OpenI(const file_identifier*, bool) override { return nullptr; }
  i_dir* OpenDir(const char16_t*) override { return nullptr; }
  i_dir* OpenDir(iterator*) override { return nullptr; }
  i_dir* OpenDir(const file_identifier*) override { return nullptr; }
  i_dir* OpenParentDir(const char16_t*&) override { return nullptr; }
  iterator* GetIterator() override { return nullptr; }
  iterator* GetIterator(const char16_t*) override { return nullptr; }
  iterator* GetIterator(const file_identifier*) override { return nullptr; }
  iterator* GetSelfIterator() override { return nullptr; }
  int CompareDir(const i_dir*) override { return 2; }
  int CompareIdentifiers(const file_identifier*, const file_identifier*) override { return 2; }

 private:
  size_t size_;
  uint64_t fail_at_;
};

TEST(ReadMetadata, ReadsInBlocksUntilAShortOneAndReturnsReadErrors) {
  // A read shorter than 4096 bytes ends the loop, so a file takes size / 4096 + 1 reads: 1 for
  // 4095, 2 for 4096, 3 for 8192. With 10000 bytes failing at 4096, the first read succeeds and
  // the second gives the error, which ends the reading.
  struct Case {
    size_t size;
    uint64_t fail_at;
    uint32_t reads;
    uint32_t code;
  } const cases[] = {
      {0, UINT64_MAX, 1, 0},    {4095, UINT64_MAX, 1, 0},
      {4096, UINT64_MAX, 2, 0},  // the second read returns 0 bytes
      {8192, UINT64_MAX, 3, 0}, {10000, 4096, 2, kFileReadError},
  };
  for (const Case& c : cases) {
    ScriptedDir directory(c.size, c.fail_at);
    std::string content;
    EXPECT_EQ(ReadMetadata(directory, u"meta", content).GetCode(), c.code) << c.size;
    EXPECT_EQ(directory.reads, c.reads) << c.size;
    if (c.code == 0) {
      EXPECT_EQ(content, std::string(c.size, 'm'));
    }
  }
}

}  // namespace
}  // namespace AppBackup::Tarvo
