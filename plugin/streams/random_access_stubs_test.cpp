/*
 * Checks the rules of both stubs against fakes: which offsets are accepted, where the positions
 * end up, and what reaches the wrapped stream. Output cases compare the recorded writes and
 * closes, while input cases compare returned text, error codes and the sizes asked of the inner
 * stream. Steps within a test build on each other, because each accepted call moves the counters
 * that decide the next one.
 */
#include "plugin/streams/random_access_stubs.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/streams/internal/stream_fakes.h"

namespace AppBackup {
namespace {

using error_testing::ThrownCode;
using stream_testing::BufferOf;
using stream_testing::RecordingOutputStream;
using stream_testing::ScriptedInputStream;
using stream_testing::TextOf;

constexpr uint32_t kNotSupported = 0x15d0016;
constexpr uint32_t kEndReached = 0x40002;

TEST(RandomAccessOutputStreamStub, AcceptsOnlyWritesAtTheEndOfWhatWasWritten) {
  auto target = std::make_unique<RecordingOutputStream>();
  // Keeps access to the fake after its ownership moves into the stub, so it is valid only while
  // `stub` lives.
  RecordingOutputStream& recorded = *target;
  RandomAccessOutputStreamStub stub(PointerVariant<OutputStream>::Owned(std::move(target)));

  stub.Write(BufferOf("0123456789"));
  stub.Write(BufferOf("abcdefghij"));
  EXPECT_EQ(stub.GetPosition(), 20u);

  stub.PWrite(20, BufferOf("xyz"));
  EXPECT_EQ(stub.GetPosition(), 20u) << "a positional write leaves the position";
  EXPECT_EQ(ThrownCode([&] { stub.Write(BufferOf("!")); }), kNotSupported)
      << "the position is no longer the end";
  // 20 bytes plus the 3 of "xyz" put the end at 23; moving there makes Write acceptable again.
  stub.SetPosition(23);
  stub.Write(BufferOf("!"));

  EXPECT_EQ(ThrownCode([&] { stub.PWrite(5, BufferOf("?")); }), kNotSupported);
  EXPECT_EQ(ThrownCode([&] { stub.Truncate(0); }), kNotSupported);
  // 23 plus the single "!" is the current size, so this truncation passes; a code of 0 means
  // nothing was thrown.
  EXPECT_EQ(ThrownCode([&] { stub.Truncate(24); }), 0u);
  stub.SetPosition(100);
  EXPECT_EQ(stub.GetPosition(), 100u);
  EXPECT_EQ(ThrownCode([&] { stub.Write(BufferOf("?")); }), kNotSupported);

  // None of the refused writes shows up here, since the offset is checked before the stream is
  // called.
  EXPECT_EQ(recorded.writes, (std::deque<std::string>{"0123456789", "abcdefghij", "xyz", "!"}));
  EXPECT_EQ(recorded.closes, 0);
  stub.Close();
  EXPECT_EQ(recorded.closes, 1);
}

TEST(RandomAccessOutputStreamStub, DestructionDropsTheStreamUnclosed) {
  RecordingOutputStream target;
  {
    RandomAccessOutputStreamStub stub(PointerVariant<OutputStream>::Borrowed(&target));
    stub.Write(BufferOf("data"));
  }
  EXPECT_EQ(target.closes, 0);
}

// The stub only borrows `inner`, which must outlive it.
std::unique_ptr<RandomAccessInputStreamStub> StubOver(ScriptedInputStream& inner) {
  return std::make_unique<RandomAccessInputStreamStub>(
      PointerVariant<InputStream>::Borrowed(&inner));
}

TEST(RandomAccessInputStreamStub, ReadsForwardAndSkipsAhead) {
  ScriptedInputStream inner({"0123456789abcdefghij"});
  auto stub = StubOver(inner);

  EXPECT_EQ(TextOf(*stub->Read(4)), "0123");
  // The inner stream stands at 4, so the next read first drops the six bytes "456789".
  stub->SetPosition(10);
  EXPECT_EQ(TextOf(*stub->Read(3)), "abc");
  EXPECT_EQ(stub->GetPosition(), 13u);

  EXPECT_EQ(TextOf(*stub->PRead(13, 2)), "de") << "a read where the inner stream stands";
  EXPECT_EQ(stub->GetPosition(), 13u);
  // The PRead of 2 bytes moved the inner stream to 15 but left the position at 13, which now lies
  // behind it.
  EXPECT_EQ(ThrownCode([&] { stub->Read(1); }), kNotSupported) << "13 was passed by the PRead";
  // Skips "fg" from 15 to 17, then gets the last 3 bytes although 10 were asked for.
  EXPECT_EQ(TextOf(*stub->PRead(17, 10)), "hij");

  stub->SetPosition(0);
  EXPECT_EQ(ThrownCode([&] { stub->Read(1); }), kNotSupported);
}

TEST(RandomAccessInputStreamStub, SkipsInBoundedChunks) {
  ScriptedInputStream inner({std::string(400000, 'x')});
  auto stub = StubOver(inner);

  stub->SetPosition(300000);
  EXPECT_EQ(stub->Read(1)->GetDataSize(), 1u);
  // Two full chunks of 131072 leave 37856 of the 300000 bytes to skip; the final 1 is the read
  // itself.
  EXPECT_EQ(inner.asked, (std::deque<std::uint64_t>{131072, 131072, 37856, 1}));
}

TEST(RandomAccessInputStreamStub, SkippingPastTheEndKeepsWhatWasSkipped) {
  ScriptedInputStream inner({std::string(100, 'x')});
  auto stub = StubOver(inner);

  stub->SetPosition(150);
  EXPECT_EQ(ThrownCode([&] { stub->Read(10); }), kEndReached);
  // The failed skip used up all 100 bytes and recorded that, so offset 100 needs no skipping and
  // gives an empty buffer, while 99 is already behind.
  EXPECT_EQ(stub->PRead(100, 10)->GetDataSize(), 0u) << "the end itself is still readable";
  EXPECT_EQ(ThrownCode([&] { stub->PRead(99, 1); }), kNotSupported);
}

TEST(RandomAccessInputStreamStub, OwnsAnOwnedStream) {
  auto inner = std::make_unique<ScriptedInputStream>(std::deque<std::string>{"abc"});
  RandomAccessInputStreamStub stub(PointerVariant<InputStream>::Owned(std::move(inner)));
  EXPECT_EQ(TextOf(*stub.Read(8)), "abc");
  EXPECT_EQ(stub.Read(8)->GetDataSize(), 0u);
}

}  // namespace
}  // namespace AppBackup
