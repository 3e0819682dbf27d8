/*
 * Checks the file-backed streams against fake files that can cut reads and writes short or fail a
 * chosen operation. Borrowed fakes stay with the test, which reads their content and flush counts
 * afterwards; shared ones reveal through their use count when a stream lets go. File failures are
 * looked up in the whole error chain, because the file's code need not be on the outermost error.
 * Two small helpers stand in for a file and a buffer too large to allocate.
 */
#include "plugin/streams/stream_over_file.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/streams/internal/stream_fakes.h"

namespace AppBackup {
namespace {

using error_testing::ThrownCode;

using file_testing::FakeFile;
using stream_testing::BufferOf;
using stream_testing::RecordingOutputStream;
using stream_testing::TextOf;

// The holder does not own the object, so the object has to be declared before the stream and
// outlive it.
template <class T>
PointerVariant<T> Borrow(T& object) {
  return PointerVariant<T>::Borrowed(&object);
}

TEST(InputStreamOverIFile, ReadsWhatOneFileReadDelivers) {
  FakeFile file("abcdef");
  // With at most 4 bytes per read, the six bytes arrive as 4, then 2, then none.
  file.LimitReads(4);
  auto stream = CreateInputStreamOverIFile(Borrow<i_file>(file));
  EXPECT_EQ(stream->Read(0)->GetDataSize(), 0u);
  EXPECT_EQ(TextOf(*stream->Read(10)), "abcd");  // short: one read, no second try
  EXPECT_EQ(TextOf(*stream->Read(10)), "ef");
  EXPECT_EQ(stream->Read(10)->GetDataSize(), 0u);  // the end, whatever the file reports
  EXPECT_FALSE(file.HasError());
  // This is the smallest size a 32-bit count cannot hold; cut to 32 bits it would be 0 and pass
  // for an empty read.
  EXPECT_EQ(ThrownCode([&] { stream->Read(std::uint64_t{1} << 32); }), kValueOutOfRangeErrorCode);
}

TEST(InputStreamOverIFile, FileErrorIsThrownAndTheHolderReleased) {
  auto file = std::make_shared<FakeFile>("abc");
  // The number picks which read fails, here the first.
  file->FailRead(1, kFileReadError);
  auto stream = CreateInputStreamOverIFile(PointerVariant<i_file>::Shared(file));
  try {
    stream->Read(3);
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_TRUE(ErrorChainHasCode(error, kFileReadError));
  }
  // One reference is the test's and one the stream's: a failed read does not make the stream give
  // up its file.
  EXPECT_EQ(file.use_count(), 2);
  stream.reset();
  EXPECT_EQ(file.use_count(), 1);

  auto held = PointerVariant<i_file>::Shared(file);
  ReleaseFileReference(held);
  EXPECT_EQ(held.Get(), nullptr);
  EXPECT_EQ(file.use_count(), 1);
}

TEST(InputStreamOverRiFile, PositionalReadsLeaveThePosition) {
  FakeFile file("0123456789");
  auto stream = CreateInputStreamOverRiFile(Borrow<ri_file>(file));
  EXPECT_EQ(TextOf(*stream->Read(2)), "01");
  EXPECT_EQ(stream->GetPosition(), 2u);
  // Without the restore the position would be 9 afterwards, the end of the three bytes read from
  // 6.
  EXPECT_EQ(TextOf(*stream->PRead(6, 3)), "678");
  EXPECT_EQ(stream->GetPosition(), 2u);
  stream->SetPosition(8);
  // Five bytes are asked for at position 8 of ten, so two come back.
  EXPECT_EQ(TextOf(*stream->Read(5)), "89");

  // A failed positional read moves back and reports the read's error.
  stream->SetPosition(1);
  // The next read is chosen, whatever the count so far, so the failure strikes inside PRead after
  // its seek to 5.
  file.FailRead(file.reads() + 1, kFileReadError);
  try {
    stream->PRead(5, 2);
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_TRUE(ErrorChainHasCode(error, kFileReadError));
  }
  // Position 1 shows that the seek to 5 was undone although the read threw.
  EXPECT_EQ(stream->GetPosition(), 1u);
}

TEST(InputStreamOverRiFile, SeekFailureIsThrown) {
  FakeFile file("0123");
  file.FailSeek(kFileSeekError);
  auto stream = CreateInputStreamOverRiFile(Borrow<ri_file>(file));
  try {
    stream->SetPosition(2);
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_TRUE(ErrorChainHasCode(error, kFileSeekError));
  }
}

TEST(OutputStreamOverOFile, WritesAndCommitsOnce) {
  FakeFile file;
  auto stream = CreateOutputStreamOverOFile(Borrow<o_file>(file));
  stream->Write(BufferOf("ab"));
  stream->Write(BufferOf("c"));
  stream->Close();
  EXPECT_EQ(file.content(), "abc");
  EXPECT_EQ(file.flushes(), 1u);
  // Close ended the active state, so a late Write is refused before it reaches the file, and a
  // second Close does not flush again.
  EXPECT_EQ(ThrownCode([&] { stream->Write(BufferOf("d")); }), kInvalidObjectErrorCode);
  EXPECT_EQ(ThrownCode([&] { stream->Close(); }), kInvalidObjectErrorCode);
}

TEST(OutputStreamOverOFile, FailuresReachTheCaller) {
  FakeFile short_file;
  // The file accepts 1 byte of the 2 offered, and that short write has to surface as the disk-full
  // code.
  short_file.LimitWrites(1);
  auto stream = CreateOutputStreamOverOFile(Borrow<o_file>(short_file));
  try {
    stream->Write(BufferOf("ab"));
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_TRUE(ErrorChainHasCode(error, kFileDiskFull));
  }

  FakeFile unflushable;
  unflushable.FailFlush(kFileWriteError);
  auto closing = CreateOutputStreamOverOFile(Borrow<o_file>(unflushable));
  closing->Write(BufferOf("x"));
  try {
    closing->Close();
    FAIL() << "nothing thrown";
  } catch (const Common::Error& error) {
    EXPECT_TRUE(ErrorChainHasCode(error, kFileWriteError));
  }
  // A Close whose flush failed still ends the stream: later writes are refused just as after a
  // successful one.
  EXPECT_EQ(ThrownCode([&] { closing->Write(BufferOf("y")); }), kInvalidObjectErrorCode);
}

TEST(OutputStreamOverOFile, DroppedWhileActiveReleasesWithoutFlush) {
  auto file = std::make_shared<FakeFile>();
  auto stream = CreateOutputStreamOverOFile(PointerVariant<o_file>::Shared(file));
  stream->Write(BufferOf("a"));
  EXPECT_EQ(file.use_count(), 2);
  stream.reset();
  // The count falls back to the test's own reference, and the flush count below shows that
  // dropping the stream did not commit.
  EXPECT_EQ(file.use_count(), 1);
  EXPECT_EQ(file->flushes(), 0u);
}

// Counts what it is given without touching the bytes.
class CountingFile : public o_file {
 public:
  void Write(const void*, std::uint32_t size, std::uint32_t* done) override {
    ++writes;
    // The sum is 64 bits wide because the sizes added here exceed 4 GiB in total.
    total += size;
    *done = size;
  }
  int writes = 0;
  std::uint64_t total = 0;
};

// A buffer over reserved, inaccessible address space: nothing is ever read from it.
class ReservedBuffer : public Buffer {
 public:
  explicit ReservedBuffer(std::uint64_t size) : size_(size) {
    // PROT_NONE makes a stray access to the bytes crash the test, and MAP_NORESERVE asks for the
    // range without setting swap space aside for it.
    data_ = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~ReservedBuffer() override { munmap(data_, size_); }
  void* GetData() const override { return data_; }
  std::uint64_t GetDataSize() const override { return size_; }

 private:
  void* data_;
  std::uint64_t size_;
};

TEST(OutputStreamOverOFile, BuffersOf4GiBAndMoreAreWrittenWhole) {
  CountingFile file;
  auto stream = CreateOutputStreamOverOFile(Borrow<o_file>(file));
  // Cut to 32 bits this size would be 5, so a lost upper half would show up as a total of 5.
  const std::uint64_t size = (std::uint64_t{1} << 32) + 5;
  auto buffer = std::make_unique<ReservedBuffer>(size);
  // A failed mapping has to stop the test here, before its address is used as data.
  ASSERT_NE(buffer->GetData(), MAP_FAILED);
  stream->Write(std::move(buffer));
  EXPECT_EQ(file.total, size);
  EXPECT_GT(file.writes, 1);
}

TEST(CreateOutputStreamWithOriginClosing, ClosesTheFileStreamThenTheOrigin) {
  RecordingOutputStream origin;
  FakeFile file;
  auto stream =
      CreateOutputStreamWithOriginClosing(Borrow<o_file>(file), Borrow<OutputStream>(origin));
  stream->Write(BufferOf("z"));
  EXPECT_EQ(file.content(), "z");
  stream->Close();
  EXPECT_EQ(file.flushes(), 1u);
  EXPECT_EQ(origin.closes, 1);

  RecordingOutputStream untouched;
  FakeFile failing;
  // The failing flush makes the file stream's Close throw, so the origin's Close is not reached,
  // and dropping the pair must not make up for it.
  failing.FailFlush(kFileWriteError);
  auto dropped =
      CreateOutputStreamWithOriginClosing(Borrow<o_file>(failing), Borrow<OutputStream>(untouched));
  EXPECT_NE(ThrownCode([&] { dropped->Close(); }), 0u);
  dropped.reset();
  EXPECT_EQ(untouched.closes, 0);
}

}  // namespace
}  // namespace AppBackup
