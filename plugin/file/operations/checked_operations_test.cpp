/*
 * Drives the checked operations against `ScriptedFile`, whose public fields decide how much each
 * call transfers and which error it leaves pending. The tests compare the whole chain of codes, so
 * they see both the outer file-operation error and its cause. Most also check that the file's slot
 * is empty afterwards, or reuse the same file with another script. The last test covers seeks, the
 * flush, and calls that are handed an earlier error.
 */
#include "plugin/file/operations/checked_operations.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/foundation/errors/error.h"

namespace {

using file_testing::ChainCodes;
using file_testing::Thrown;

constexpr uint64_t kCallerSite = 0xC0FFEE;

// A scripted file: reads deliver up to `deliver` bytes and then leave `read_error` in the slot,
// writes take up to `accept` bytes, requests and seeks leave `request_error`.
class ScriptedFile : public rio_file {
 public:
  uint32_t deliver = 0;
  uint32_t read_error = 0;
  uint32_t accept = 0;
  uint32_t write_error = 0;
  uint32_t request_error = 0;
  int reads = 0;
  uint64_t position = 0;

  void Read(void* buffer, uint32_t size, uint32_t* done) override {
    // Counted before anything else, so a test can tell a call that was never made from one that
    // delivered nothing.
    ++reads;
    *done = size < deliver ? size : deliver;
    std::memset(buffer, 'r', *done);
    Fail(read_error);
  }
  void Write(const void*, uint32_t size, uint32_t* done) override {
    *done = size < accept ? size : accept;
    Fail(write_error);
  }
  uint64_t Seek(uint64_t to) override {
    Fail(request_error);
    // `Fail` only fills the slot and does not return early, so the position moves even when an
    // error is scripted.
    return position = to;
  }
  uint64_t SeekRel(int64_t distance) override {
    Fail(request_error);
    // Unsigned arithmetic wraps, so a negative distance moves back: -1 becomes 2^64 - 1, and
    // adding that gives one less.
    return position += static_cast<uint64_t>(distance);
  }
  uint64_t SeekEnd(int64_t) override { return 0; }
  void Truncate(uint64_t) override {}
  void IOCTL(void*) override { Fail(request_error); }

 private:
  void Fail(uint32_t code) {
    // Code 0 leaves the slot as it is; it does not clear an error already pending.
    if (code != 0) error_ = MakeFileError(Common::LineTag{}, code);
  }
};

Common::LineTag Site() { return TARVO_ERROR_SITE(kCallerSite); }

TEST(CheckedRead, ShortReadFailsWithTheEndOfFileAsCause) {
  ScriptedFile file;
  // 4 of 10 bytes with no scripted error: only the count gives the failure away.
  file.deliver = 4;
  char buffer[10];
  const Common::Error error = Thrown([&] { CheckedRead(Site(), file, buffer, 10); });
  EXPECT_EQ(ChainCodes(error), (std::vector<uint32_t>{kFileOperationError, kFileEndReached}));
  EXPECT_EQ(error.GetText(), u"Failed to perform the file operation.");
  EXPECT_EQ(error.GetRecord()->site_id, Site().id);
  // The cause's function and line come from `MakeShortReadError`, since the file itself reported
  // nothing.
  EXPECT_STREQ(error.GetRecord()->cause->function, "Read");
  EXPECT_EQ(error.GetRecord()->cause->line, 27);
  EXPECT_FALSE(file.HasError());

  // The same file now delivers all 10 bytes, and the call passes.
  file.deliver = 10;
  EXPECT_FALSE(Thrown([&] { CheckedRead(Site(), file, buffer, 10); }).HasError());
}

TEST(CheckedReadUpTo, EndOfDataIsNoFailure) {
  ScriptedFile file;
  file.deliver = 4;
  file.read_error = kFileEndReached;
  char buffer[10];
  // The throwing form returns the 4 bytes and lets go of the end-of-data error.
  EXPECT_EQ(CheckedReadUpTo(Site(), file, buffer, 10), 4u);
  EXPECT_FALSE(file.HasError());

  Common::Error error;
  uint32_t done = 0;
  EXPECT_TRUE(CheckedReadUpTo(Site(), file, buffer, 10, done, error));
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(error.GetCode(), kFileEndReached);  // handed on

  // The count is still 4; only the code differs, and that alone turns the result into a failure.
  file.read_error = kFileReadError;
  EXPECT_EQ(ChainCodes(Thrown([&] { CheckedReadUpTo(Site(), file, buffer, 10); })),
            (std::vector<uint32_t>{kFileOperationError, kFileReadError}));
}

TEST(CheckedWrite, ShortWriteIsADiskFullAtItsOwnSite) {
  ScriptedFile file;
  file.accept = 6;
  const char bytes[10] = {};
  const Common::Error error = Thrown([&] { CheckedWrite(Site(), file, bytes, 10); });
  EXPECT_EQ(ChainCodes(error), (std::vector<uint32_t>{kFileOperationError, kFileDiskFull}));
  EXPECT_STREQ(error.GetRecord()->cause->function, "CheckedWrite");
  EXPECT_EQ(error.GetRecord()->cause->line, 106);
  // Nothing lies beneath the disk-full error, as the file left none of its own.
  EXPECT_EQ(error.GetRecord()->cause->cause, nullptr);

  // `accept` is still 6, so this write is both short and failed; the file's error must win over
  // the disk-full one.
  file.write_error = kFileAccessDenied;
  EXPECT_EQ(ChainCodes(Thrown([&] { CheckedWrite(Site(), file, bytes, 10); })),
            (std::vector<uint32_t>{kFileOperationError, kFileAccessDenied}));
  EXPECT_FALSE(file.HasError());
}

TEST(CheckedOptionalIoctl, UnsupportedRequestsAreNoFailure) {
  ScriptedFile file;
  uint32_t request = MakeRequestCode("XXXX");
  file.request_error = kFileNotSupported;
  EXPECT_FALSE(Thrown([&] { CheckedOptionalIoctl(Site(), file, &request); }).HasError());
  // The ignored error must also have left the file, or later calls on it would find it pending.
  EXPECT_FALSE(file.HasError());
  // Any other code still fails, which shows that only the unsupported case is forgiven.
  file.request_error = kFileAccessDenied;
  EXPECT_EQ(ChainCodes(Thrown([&] { CheckedOptionalIoctl(Site(), file, &request); })),
            (std::vector<uint32_t>{kFileOperationError, kFileAccessDenied}));
}

TEST(CheckedOperations, SeeksFlushAndAStoppedChain) {
  ScriptedFile file;
  EXPECT_EQ(CheckedSeekRel(Site(), file, 5), 5u);
  CheckedSeek(Site(), file, 9);
  EXPECT_EQ(file.position, 9u);
  CheckedFlush(Site(), file);  // the do-nothing default
  file.request_error = kFileSeekError;
  EXPECT_EQ(ChainCodes(Thrown([&] { CheckedSeek(Site(), file, 1); })),
            (std::vector<uint32_t>{kFileOperationError, kFileSeekError}));

  // An error-returning call given an error already holding one touches nothing.
  Common::Error earlier = MakeFileError(Common::LineTag{}, kFileCorrupted);
  char buffer[4];
  // Enough for the read to succeed if it ran, so the false result can come only from the earlier
  // error.
  file.deliver = 4;
  EXPECT_FALSE(CheckedRead(Site(), file, buffer, 4, earlier));
  EXPECT_EQ(file.reads, 0);
  // The earlier error must come through as it was, not wrapped in a file-operation error.
  EXPECT_EQ(earlier.GetCode(), kFileCorrupted);
  uint64_t position = 0;
  EXPECT_FALSE(CheckedSeekRel(Site(), file, 1, position, earlier));
  EXPECT_FALSE(CheckedWrite(Site(), file, buffer, 4, earlier));
}

}  // namespace
