/*
 * Drives the file adaptors and CopyStream over fakes that count reads, record writes and throw
 * while `fail_code` is set. The fakes are borrowed, so a test can still inspect them after the
 * adaptor is gone. Where a byte count is checked, `done` starts at 9, so a later 0 must have been
 * stored by the call.
 */
#include "plugin/streams/file_over_stream.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/streams/internal/stream_fakes.h"

namespace AppBackup {
namespace {

using stream_testing::BufferOf;
using stream_testing::RecordingOutputStream;
using stream_testing::ScriptedInputStream;

TEST(IFileOverInputStream, EachReadIsOneStreamRead) {
  ScriptedInputStream stream({"abc", "d"});
  auto file = CreateIFileOverInputStream(PointerVariant<InputStream>::Borrowed(&stream));
  char out[8] = {};
  uint32_t done = 9;
  file->Read(out, 0, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(stream.reads, 0);
  // The fake cuts "abc" to "ab" and keeps "c" queued. The next read asks for 8 bytes and gets only
  // "c", because the adaptor does not top up a short read from the following piece.
  file->Read(out, 2, &done);
  EXPECT_EQ(std::string(out, done), "ab");
  file->Read(out, 8, &done);
  EXPECT_EQ(std::string(out, done), "c");
  file->Read(out, 8, &done);
  EXPECT_EQ(std::string(out, done), "d");
  // The script is used up, so the fake returns an empty buffer: the end of the data is a count of
  // 0 with no error.
  file->Read(out, 8, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(file->HasError());
}

TEST(IFileOverInputStream, FailedStreamLeavesTheFileFailed) {
  ScriptedInputStream stream({"abc"});
  stream.fail_code = 0x40001;
  auto file = CreateIFileOverInputStream(PointerVariant<InputStream>::Borrowed(&stream));
  char out[4];
  uint32_t done = 9;
  file->Read(out, 4, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(file->GetError().GetCode(), 0x40001u);
  // The stream would work again from here, so the second 0 can only come from the kept error;
  // `reads` staying at 1 confirms that the stream was not called.
  stream.fail_code = 0;
  file->Read(out, 4, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(stream.reads, 1);
  EXPECT_EQ(file->GetError().GetCode(), 0x40001u);
}

TEST(OFileOverOutputStream, EachWriteIsOneStreamWrite) {
  RecordingOutputStream stream;
  auto file = CreateOFileOverOutputStream(PointerVariant<OutputStream>::Borrowed(&stream));
  uint32_t done = 9;
  file->Write("", 0, &done);
  EXPECT_EQ(done, 0u);
  file->Write("abc", 3, &done);
  EXPECT_EQ(done, 3u);
  file->Write("de", 2, &done);
  file->Flush();
  // Destroyed before the checks, so that a Close made by the destructor would be counted as well.
  file.reset();
  EXPECT_EQ(stream.writes, (std::deque<std::string>{"abc", "de"}));
  EXPECT_EQ(stream.closes, 0);
}

TEST(OFileOverOutputStream, FailedWriteIsAWriteErrorWithTheCause) {
  RecordingOutputStream stream;
  stream.fail_code = 0x40004;
  auto file = CreateOFileOverOutputStream(PointerVariant<OutputStream>::Borrowed(&stream));
  uint32_t done = 9;
  file->Write("abc", 3, &done);
  EXPECT_EQ(done, 0u);
  const Common::Error& error = file->GetError();
  EXPECT_EQ(error.GetCode(), kFileWriteError);
  ASSERT_NE(error.GetRecord()->cause, nullptr);
  EXPECT_EQ(error.GetRecord()->cause->code, 0x40004u);
  stream.fail_code = 0;
  file->Write("x", 1, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(stream.writes.empty());

  // A new adaptor is needed because the first one keeps its error. The stream no longer fails, so
  // the cause here is ToBuffer refusing a null source of 2 bytes.
  auto null_source = CreateOFileOverOutputStream(PointerVariant<OutputStream>::Borrowed(&stream));
  null_source->Write(nullptr, 2, &done);
  EXPECT_EQ(null_source->GetError().GetCode(), kFileWriteError);
  EXPECT_EQ(null_source->GetError().GetRecord()->cause->code, kExpressionErrorCode);
}

TEST(FileAdaptors, ControlRequestsAreNotSupported) {
  RecordingOutputStream stream;
  auto file = CreateOFileOverOutputStream(PointerVariant<OutputStream>::Borrowed(&stream));
  uint32_t request = MakeRequestCode("WPAD");
  // The adaptors do not override IOCTL, so this exercises what they inherit: the refusal lands in
  // the slot and is not thrown.
  file->IOCTL(&request);
  EXPECT_EQ(file->GetError().GetCode(), kFileNotSupported);
  OFileOverBlob blob;
  blob.IOCTL(&request);
  EXPECT_EQ(blob.GetError().GetCode(), kFileNotSupported);
}

TEST(OFileOverBlob, CollectsWritesAndRefusesANullSource) {
  OFileOverBlob blob;
  uint32_t done = 9;
  // A null source passes when the count is 0, because the size test comes before the null test.
  blob.Write(nullptr, 0, &done);
  EXPECT_EQ(done, 0u);
  blob.Write("ab", 2, &done);
  blob.Write("c", 1, &done);
  EXPECT_EQ(std::string(blob.GetBlob().begin(), blob.GetBlob().end()), "abc");
  EXPECT_THROW(blob.Write(nullptr, 1, &done), Common::Error);
}

TEST(CopyStream, CopiesUntilAnEmptyBlock) {
  ScriptedInputStream input({"abcde", "f", "ghi"});
  RecordingOutputStream output;
  // "abcde" is read as "abcd" and "e", while "f" and "ghi" fit whole, so four non-empty reads give
  // four writes.
  CopyStream(input, output, 4);
  EXPECT_EQ(output.writes, (std::deque<std::string>{"abcd", "e", "f", "ghi"}));
  EXPECT_EQ(output.closes, 0);

  ScriptedInputStream empty({});
  RecordingOutputStream nothing;
  CopyStream(empty, nothing, 4);
  EXPECT_TRUE(nothing.writes.empty());
  try {
    // The block size is checked before the first read, so 0 is refused even with nothing to copy.
    CopyStream(empty, nothing, 0);
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kExpressionErrorCode);
  }
}

}  // namespace
}  // namespace AppBackup
