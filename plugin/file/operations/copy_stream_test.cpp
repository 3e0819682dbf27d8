/*
 * Runs the copy between two in-memory style fakes that count calls and can be told to fail, with a
 * progress unit that records what it is given. Each test builds its own set of source, target,
 * options and result, runs the copy, and then compares the target's content, the call counts, the
 * recorded amounts and the error chain. The last test looks at the buffer provider alone.
 */
#include "plugin/file/operations/copy_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/file/model/testing/file_testing.h"

namespace {

using file_testing::FakeFile;

// Records every amount reported.
class RecordingProgress : public AppBackup::ProgressUnit {
 public:
  double GetTotal() const override { return 1e18; }
  double GetCurrent() const override { return current_; }
  void SetCurrent(double value) override { current_ = value; }
  // One entry per call keeps the block boundaries visible, which a running sum would hide.
  void Advance(double delta) override {
    amounts.push_back(delta);
    current_ += delta;
  }
  void Finalize(const Common::Error&) override {}

  std::vector<double> amounts;

 private:
  double current_ = 0;
};

// Member order matters: progress is declared before options because the initializer of options
// copies that pointer. The test keeps the recording type while the copy sees only the base class.
struct Copy {
  explicit Copy(std::string content, bool flush = false)
      : source(std::move(content)),
        progress(std::make_shared<RecordingProgress>()),
        options{flush, CreateSharedStreamBufferProvider(), progress} {}

  uint32_t Run() { return CopyStream(source, target, options, result); }

  FakeFile source;
  FakeFile target;
  std::shared_ptr<RecordingProgress> progress;
  CopyStreamOptions options;
  CopyStreamResult result;
};

TEST(CopyStream, CopiesInBufferSizedBlocksAndEndsWithAnEmptyRead) {
  // Two and a half buffers, 2621440 bytes, make blocks of 1048576, 1048576 and 524288. The short
  // third block does not end the loop, so a fourth, empty read is expected.
  const std::string content(kCopyStreamBufferBytes * 5 / 2, 'q');
  Copy copy(content);
  EXPECT_EQ(copy.Run(), kCopyStreamCopied);
  EXPECT_EQ(copy.target.content(), content);
  EXPECT_EQ(copy.result.bytes_copied, content.size());
  EXPECT_EQ(copy.progress->amounts, (std::vector<double>{1 << 20, 1 << 20, 1 << 19}));
  EXPECT_EQ(copy.source.reads(), 4u);
  EXPECT_EQ(copy.target.flushes(), 0u);
}

TEST(CopyStream, AnEmptySourceReadsOnceAndWritesNothing) {
  // Flushing is on here to show that it happens even when nothing was written.
  Copy copy("", true);
  EXPECT_EQ(copy.Run(), kCopyStreamCopied);
  EXPECT_EQ(copy.source.reads(), 1u);
  EXPECT_EQ(copy.target.writes(), 0u);
  EXPECT_TRUE(copy.progress->amounts.empty());
  EXPECT_EQ(copy.target.flushes(), 1u);
  EXPECT_FALSE(copy.result.error.HasError());
}

TEST(CopyStream, ReportsFailuresAsStatuses) {
  // Ten bytes more than one buffer, so that a second block exists and a failure can fall between
  // the two.
  const std::string content(kCopyStreamBufferBytes + 10, 'z');
  const struct {
    const char* label;
    // Applied to a freshly built copy just before it runs, so the failures of one case cannot
    // reach the next.
    std::function<void(Copy&)> script;
    uint32_t status;
    std::vector<uint32_t> codes;
    // The failing read is the second, after one full block was written. The two write cases fail
    // in the first block and count nothing, even though the short writer takes 100 bytes. The
    // flush case fails after all blocks were counted.
    uint64_t copied;
  } kCases[] = {
      {"failing reader",
       [](Copy& c) { c.source.FailRead(2, kFileAccessDenied); },
       kCopyStreamReadFailed,
       {kFileOperationError, kFileAccessDenied},
       kCopyStreamBufferBytes},
      {"failing writer",
       [](Copy& c) { c.target.FailWrite(1, kFileWriteError); },
       kCopyStreamWriteFailed,
       {kFileOperationError, kFileWriteError},
       0},
      {"short writer",
       [](Copy& c) { c.target.LimitWrites(100); },
       kCopyStreamWriteFailed,
       {kFileOperationError, kFileDiskFull},
       0},
      {"failing flush",
       [](Copy& c) { c.target.FailFlush(kFileWriteError); },
       kCopyStreamWriteFailed,
       {kFileOperationError, kFileWriteError},
       content.size()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Flushing is on for all cases because the last one depends on it.
    Copy copy(content, true);
    c.script(copy);
    EXPECT_EQ(copy.Run(), c.status);
    EXPECT_EQ(copy.result.status, c.status);
    EXPECT_EQ(file_testing::ChainCodes(copy.result.error), c.codes);
    EXPECT_EQ(copy.result.bytes_copied, c.copied);
  }
}

TEST(CopyStream, RefusesMissingOptions) {
  Copy copy("abc");
  copy.options.Progress = nullptr;
  // The throw comes before any read, so the same source can still be copied once a progress unit
  // is set.
  EXPECT_THROW(copy.Run(), Common::Error);
  copy.options.Progress = AppBackup::CreateNullProgressUnit();
  EXPECT_EQ(copy.Run(), kCopyStreamCopied);
  copy.options.BufferProvider = nullptr;
  EXPECT_THROW(copy.Run(), Common::Error);
}

TEST(SharedStreamBufferProvider, HandsOutOneBufferPerProvider) {
  auto provider = CreateSharedStreamBufferProvider();
  CopyBuffer first;
  CopyBuffer second;
  provider->GetValue(first);
  provider->GetValue(second);
  // Compares the pointers, not the bytes: both holders must share one vector.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->size(), kCopyStreamBufferBytes);
  CopyBuffer other;
  CreateSharedStreamBufferProvider()->GetValue(other);
  // The first buffer is still held here, so a different address proves a separate allocation.
  EXPECT_NE(other, first);
}

}  // namespace
