#include "plugin/streams/crypt/rio_stream.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/testing/fake_file.h"
#include "plugin/file/model/testing/file_testing.h"
#include "plugin/file/model/testing/volume_container.h"
#include "plugin/file/model/volume_requests.h"
#include "plugin/streams/crypt/encrypted_block.h"
#include "plugin/streams/crypt/testing/block_chain.h"
#include "plugin/streams/crypt/testing/crypt_blocks.h"
#include "plugin/streams/stream_errors.h"

namespace {

using Backup::Streams::Crypto::DecryptionData;
using Backup::Streams::Crypto::kStreamMissingVolumeError;
using Backup::Streams::Crypto::kStreamWritingError;
using Backup::Streams::Crypto::ReadOnlyMode;
using Backup::Streams::Crypto::ReadWriteMode;
using Backup::Streams::Crypto::RIOStream;
using Backup::Streams::Crypto::WritingMode;
using crypt_testing::AsString;
using crypt_testing::Bytes;
using file_testing::ChainCodes;
using file_testing::FakeFile;
using file_testing::Volume;
using file_testing::VolumeContainer;

constexpr char16_t kPassword[] = u"rio secret";
constexpr int32_t kAes256 = 3;

// Bytes 0, 1, 2, … from `first`.
Bytes CountingFrom(size_t length, uint8_t first = 0) {
  Bytes bytes(length);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

const crypt_testing::KeyInformation& SharedKey() {
  static const crypt_testing::KeyInformation key = crypt_testing::QuickKey(kPassword);
  return key;
}

// A chain of blocks of the given plain texts, one after another with running data offsets, under
// `information` (placement 1) or keys of their own when it is empty. `ends` gets each block's end.
Bytes WriteChain(const std::vector<Bytes>& plains, const Bytes& information,
                 std::vector<uint64_t>* ends = nullptr) {
  Bytes container;
  uint64_t offset = 0;
  for (const Bytes& plain : plains) {
    // WriteBlock puts filler where the earlier blocks go: put them back.
    Bytes next = crypt_testing::WriteBlock(plain, kPassword, information, container.size(), offset);
    std::copy(container.begin(), container.end(), next.begin());
    container = std::move(next);
    offset += plain.size();
    if (ends != nullptr) ends->push_back(container.size());
  }
  return container;
}

// Blocks of 10, 20 and 30 bytes: the plain text is CountingFrom(60).
const Bytes& TenTwentyThirty() {
  static const Bytes chain = WriteChain(
      {CountingFrom(10), CountingFrom(20, 10), CountingFrom(30, 30)}, SharedKey().information);
  return chain;
}

// The same with a key in each block, as the writing modes make them.
const Bytes& TenTwentyThirtyOwnKeys() {
  static const Bytes chain =
      WriteChain({CountingFrom(10), CountingFrom(20, 10), CountingFrom(30, 30)}, {});
  return chain;
}

std::unique_ptr<RIOStream> OpenReadOnly(std::shared_ptr<ri_file> container, uint64_t end) {
  return std::make_unique<RIOStream>(ReadOnlyMode{}, std::move(container), kPassword,
                                     SharedKey().information, end);
}

Bytes ReadAll(RIOStream& stream, uint32_t size = 4096) {
  Bytes bytes(size);
  uint32_t done = 0;
  stream.Read(bytes.data(), size, &done);
  bytes.resize(done);
  return bytes;
}

Bytes Slice(const Bytes& bytes, size_t from, size_t length) {
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
               bytes.begin() + static_cast<std::ptrdiff_t>(from + length));
}

TEST(RIOStream, ReadsAcrossBlocksFromAnyPosition) {
  const Bytes& chain = TenTwentyThirty();
  auto stream = OpenReadOnly(std::make_shared<FakeFile>(AsString(chain)), chain.size());
  EXPECT_EQ(stream->GetSize(), 60u);
  EXPECT_EQ(stream->GetStreamVersion(), 1u);
  EXPECT_EQ(stream->Seek(5), 5u);
  EXPECT_EQ(ReadAll(*stream, 40), Slice(CountingFrom(60), 5, 40));
  EXPECT_EQ(stream->SeekRel(0), 45u);
  EXPECT_EQ(ReadAll(*stream, 100), Slice(CountingFrom(60), 45, 15));
  EXPECT_EQ(ReadAll(*stream, 100), Bytes());
  EXPECT_FALSE(stream->HasError());
  // Backwards into the first block again, and to the start of the last.
  stream->Seek(30);
  EXPECT_EQ(ReadAll(*stream, 1), Bytes{30});
  stream->Rewind();
  EXPECT_EQ(ReadAll(*stream), CountingFrom(60));
}

TEST(RIOStream, ShortReadsOfTheContainerLoseNothing) {
  const Bytes chain = WriteChain({CountingFrom(300), CountingFrom(500, 44), CountingFrom(200, 32)},
                                 SharedKey().information);
  Bytes plain = CountingFrom(300);
  for (const Bytes& more : {CountingFrom(500, 44), CountingFrom(200, 32)})
    plain.insert(plain.end(), more.begin(), more.end());
  // Container reads of a few cipher blocks make a block's reader return short counts.
  for (const uint32_t limit : {40u, 100u}) {
    SCOPED_TRACE(limit);
    auto container = std::make_shared<FakeFile>(AsString(chain));
    auto stream = OpenReadOnly(container, chain.size());
    container->LimitReads(limit);
    stream->Seek(3);
    EXPECT_EQ(ReadAll(*stream), Slice(plain, 3, 997));
    EXPECT_FALSE(stream->HasError());
  }
  // A reader that makes no progress inside a block is an error, not the stream's end.
  auto container = std::make_shared<FakeFile>(AsString(chain));
  auto stream = OpenReadOnly(container, chain.size());
  container->LimitReads(1);
  ReadAll(*stream);
  EXPECT_EQ(ChainCodes(stream->GetError()),
            (std::vector<uint32_t>{kStreamFileError, kFileEndReached}));
}

TEST(RIOStream, PositionsOutsideTheStreamFail) {
  const Bytes& chain = TenTwentyThirty();
  auto stream = OpenReadOnly(std::make_shared<FakeFile>(AsString(chain)), chain.size());
  EXPECT_EQ(stream->Seek(61), 61u);  // accepted here, refused when read
  uint8_t byte = 0;
  uint32_t done = 7;
  stream->Read(&byte, 1, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(ChainCodes(TakeFileObjectError(*stream)),
            (std::vector<uint32_t>{kStreamSeekError, kFileEndReached}));
  EXPECT_EQ(stream->Seek(~uint64_t{0}), 61u);  // -1
  EXPECT_EQ(TakeFileObjectError(*stream).GetCode(), kStreamSeekError);
  // While an error is pending nothing moves.
  stream->Seek(~uint64_t{0});
  EXPECT_EQ(stream->Seek(3), 61u);
}

TEST(RIOStream, ReadOnlyRefusesEveryChange) {
  const Bytes& chain = TenTwentyThirty();
  auto stream = OpenReadOnly(std::make_shared<FakeFile>(AsString(chain)), chain.size());
  const std::function<void()> changes[] = {
      [&] {
        uint32_t done = 0;
        stream->Write("x", 1, &done);
      },
      [&] { stream->Flush(); },
      [&] { stream->Truncate(10); },
      [&] {
        uint32_t split[2] = {MakeRequestCode("SPLT"), 0};
        stream->IOCTL(split);
      },
      [&] {
        uint8_t pad[28] = {'W', 'P', 'A', 'D'};
        stream->IOCTL(pad);
      },
  };
  for (const auto& change : changes) {
    change();
    EXPECT_EQ(TakeFileObjectError(*stream).GetCode(), kFileNotSupported);
  }
  EXPECT_EQ(ReadAll(*stream), CountingFrom(60));
}

TEST(RIOStream, ReadWriteAppendsReadableBlocks) {
  auto container = std::make_shared<FakeFile>(AsString(TenTwentyThirtyOwnKeys()));
  const uint64_t old_end = container->content().size();
  {
    RIOStream stream(ReadWriteMode{}, container, kPassword, kAes256, old_end);
    stream.Flush();  // nothing to close
    EXPECT_EQ(container->content().size(), old_end);
    const Bytes more = CountingFrom(100, 60);
    uint32_t done = 0;
    stream.Write(more.data(), 100, &done);
    EXPECT_EQ(done, 100u);
    EXPECT_EQ(stream.GetSize(), 60u);  // not readable before its block is closed
    stream.Flush();
    EXPECT_FALSE(stream.HasError());
    EXPECT_EQ(stream.GetSize(), 160u);
    EXPECT_GT(container->content().size(), old_end + 100);
    stream.Seek(55);
    EXPECT_EQ(ReadAll(stream), Slice(CountingFrom(160), 55, 105));
    // A read moved the container: the next block still goes to its end.
    stream.Write(more.data(), 5, &done);
    stream.Flush();
    EXPECT_EQ(stream.GetSize(), 165u);
  }
  RIOStream reopened(ReadWriteMode{}, container, kPassword, kAes256, container->content().size());
  Bytes expected = CountingFrom(160);
  const Bytes tail = CountingFrom(5, 60);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(ReadAll(reopened), expected);
}

TEST(RIOStream, WritingModeKeepsDataOffsetsRunningAcrossFlushes) {
  auto target = std::make_shared<FakeFile>();
  {
    RIOStream stream(WritingMode{}, std::shared_ptr<o_file>(target), kPassword, kAes256, 0);
    const Bytes plain = CountingFrom(90);
    for (int block = 0; block < 3; ++block) {
      uint32_t done = 0;
      stream.Write(plain.data() + 30 * block, 30, &done);
      stream.Flush();
    }
    EXPECT_EQ(ReadAll(stream), Bytes());  // nothing is indexed in this mode
    EXPECT_FALSE(stream.HasError());
  }
  // The last trailer carries the offset 60, so the chain reads back in order.
  const std::string& bytes = target->content();
  FakeFile file(bytes);
  EXPECT_EQ(DecryptionData(file, bytes.size(), false).data_offset, 60u);
  RIOStream reopened(ReadOnlyMode{}, std::make_shared<FakeFile>(bytes), kPassword, {},
                     bytes.size());
  reopened.Seek(35);
  EXPECT_EQ(ReadAll(reopened), Slice(CountingFrom(90), 35, 55));
}

TEST(RIOStream, TruncatesAtBlockBoundariesOnly) {
  const Bytes& chain = TenTwentyThirtyOwnKeys();
  const auto open = [&](std::shared_ptr<FakeFile>& container) {
    container = std::make_shared<FakeFile>(AsString(chain));
    return std::make_unique<RIOStream>(ReadWriteMode{}, container, kPassword, kAes256,
                                       chain.size());
  };
  std::shared_ptr<FakeFile> container;
  {  // To the second block's offset: one block left, the container cut where the second began.
    auto stream = open(container);
    stream->Truncate(10);
    EXPECT_FALSE(stream->HasError());
    EXPECT_EQ(stream->GetSize(), 10u);
    EXPECT_EQ(stream->SeekRel(0), 10u);
    FakeFile rest(AsString(chain));
    const uint64_t first_end = DecryptionData(rest, container->content().size(), false).size;
    EXPECT_EQ(container->content(), AsString(Slice(chain, 0, first_end)));
    // Appending goes on where the cut was.
    const Bytes more = CountingFrom(7, 10);
    uint32_t done = 0;
    stream->Write(more.data(), 7, &done);
    stream->Flush();
    stream->Rewind();
    EXPECT_EQ(ReadAll(*stream), CountingFrom(17));
  }
  for (const uint64_t inside : {5u, 45u}) {  // inside the first and inside the last block
    SCOPED_TRACE(inside);
    auto stream = open(container);
    stream->Seek(2);
    stream->Truncate(inside);
    EXPECT_FALSE(stream->HasError());
    EXPECT_EQ(stream->GetSize(), 60u);
    EXPECT_EQ(stream->SeekRel(0), 2u);
    EXPECT_EQ(container->content(), AsString(chain));
  }
  {  // While a block is being written.
    auto stream = open(container);
    uint32_t done = 0;
    stream->Write("abc", 3, &done);
    stream->Truncate(10);
    EXPECT_EQ(TakeFileObjectError(*stream).GetCode(), kStreamWritingError);
  }
  {  // To nothing at all.
    auto stream = open(container);
    stream->Truncate(0);
    EXPECT_EQ(stream->GetSize(), 0u);
    EXPECT_TRUE(container->content().empty());
  }
  {  // An empty stream cannot grow by cutting: the container stays as it is.
    auto empty = std::make_shared<FakeFile>();
    RIOStream stream(ReadWriteMode{}, empty, kPassword, kAes256, 0);
    stream.Truncate(5);
    EXPECT_EQ(TakeFileObjectError(stream).GetCode(), kStreamSeekError);
    EXPECT_TRUE(empty->content().empty());
  }
  {  // The writing mode cannot cut what it wrote.
    RIOStream stream(WritingMode{}, std::make_shared<FakeFile>(), kPassword, kAes256, 0);
    stream.Truncate(4);
    EXPECT_EQ(TakeFileObjectError(stream).GetCode(), kFileNotSupported);
  }
}

TEST(RIOStream, WritesNothingWhileAnErrorIsPending) {
  auto target = std::make_shared<FakeFile>();
  RIOStream stream(WritingMode{}, std::shared_ptr<o_file>(target), kPassword, kAes256, 0);
  stream.Seek(~uint64_t{0});  // records an error
  uint32_t done = 9;
  stream.Write("abc", 3, &done);
  EXPECT_EQ(done, 0u);
  stream.Flush();
  EXPECT_EQ(TakeFileObjectError(stream).GetCode(), kStreamSeekError);
  EXPECT_TRUE(target->content().empty());
}

// Three blocks, each filling one volume: data offsets 0, 100 and 250.
struct VolumeFixture {
  VolumeFixture() {
    chain = WriteChain({CountingFrom(100), CountingFrom(150, 100), CountingFrom(60, 250)},
                       SharedKey().information, &ends);
  }
  std::shared_ptr<VolumeContainer> Container(std::vector<bool> present = {true, true, true}) {
    std::vector<Volume> volumes;
    for (int i = 0; i < 3; ++i) {
      const uint64_t start = i == 0 ? 0 : ends[i - 1];
      volumes.push_back({i, start, ends[i] - start, present[i]});
    }
    return std::make_shared<VolumeContainer>(AsString(chain), volumes);
  }
  Bytes chain;
  std::vector<uint64_t> ends;
};

VolumeInfoRequest AskVolume(RIOStream& stream, uint64_t offset, int32_t number = -1) {
  VolumeInfoRequest request;
  request.offset = offset;
  request.volume_number = number;
  VolumeInfoRecord record = StoreVolumeInfo(request);
  stream.IOCTL(record.data());
  return LoadVolumeInfo(record.data());
}

TEST(RIOStream, AnswersVolumesInPlainPositions) {
  VolumeFixture fixture;
  auto container = fixture.Container();
  auto stream = OpenReadOnly(container, fixture.ends[2]);
  const size_t walk_queries = container->volume_queries.size();

  VolumeInfoRequest answer = AskVolume(*stream, 120);
  EXPECT_EQ(answer.volume_number, 1);
  EXPECT_EQ(answer.volume_start, 100u);
  EXPECT_EQ(answer.volume_size, 150u);
  const size_t after_first = container->volume_queries.size();
  EXPECT_GT(after_first, walk_queries);
  answer = AskVolume(*stream, 121);  // from the cache
  EXPECT_EQ(answer.volume_start, 100u);
  EXPECT_EQ(container->volume_queries.size(), after_first);
  // A volume's first byte misses the cache and is asked of the container, with the same answer.
  answer = AskVolume(*stream, 100);
  EXPECT_EQ(container->volume_queries.size(), after_first + 1);
  EXPECT_EQ(answer.volume_number, 1);
  EXPECT_EQ(answer.volume_size, 150u);
  // By number, and the current position when nothing is named.
  answer = AskVolume(*stream, kNoVolumeOffset, 2);
  EXPECT_EQ(answer.volume_start, 250u);
  EXPECT_EQ(answer.volume_size, 60u);
  stream->Seek(30);
  answer = AskVolume(*stream, kNoVolumeOffset);
  EXPECT_EQ(answer.offset, 30u);
  EXPECT_EQ(answer.volume_number, 0);
  EXPECT_EQ(answer.volume_size, 100u);
  VolumeBoundsRecord bounds = StoreVolumeBounds({});
  stream->Seek(260);
  stream->IOCTL(bounds.data());
  EXPECT_EQ(LoadVolumeBounds(bounds.data()).volume_start, 250u);
  EXPECT_FALSE(stream->HasError());
  AskVolume(*stream, 311);
  EXPECT_EQ(TakeFileObjectError(*stream).GetCode(), kFileEndReached);
}

TEST(RIOStream, PreloadsThroughTheBlockHoldingTheRegion) {
  VolumeFixture fixture;
  auto container = fixture.Container();
  auto stream = OpenReadOnly(container, fixture.ends[2]);
  container->preloads.clear();
  PreloadRegionRecord preload = StorePreloadRegion({120, 10});
  stream->IOCTL(preload.data());
  EXPECT_FALSE(stream->HasError());
  ASSERT_EQ(container->preloads.size(), 1u);
  // Plain offset 20 of the second block lies at container position start + 16 + 20; the reader
  // asks for the cipher blocks around it.
  const uint64_t wanted = fixture.ends[0] + 16 + 20;
  const PreloadRegionRequest sent = container->preloads[0];
  EXPECT_LE(sent.offset, wanted);
  EXPECT_GE(sent.offset + sent.length, wanted + 10);
  EXPECT_GE(sent.offset, fixture.ends[0]);
  // The stream reads on where it was.
  EXPECT_EQ(ReadAll(*stream, 3), CountingFrom(3));
}

TEST(RIOStream, MissingVolumesStopReads) {
  VolumeFixture fixture;
  auto stream = OpenReadOnly(fixture.Container({true, false, true}), fixture.ends[2]);
  EXPECT_EQ(stream->GetSize(), 310u);
  Bytes buffer(400);
  uint32_t done = 0;
  stream->Seek(90);
  stream->Read(buffer.data(), 400, &done);
  EXPECT_EQ(done, 10u);  // the bytes before the gap
  EXPECT_EQ(Slice(buffer, 0, 10), CountingFrom(10, 90));
  EXPECT_EQ(ChainCodes(TakeFileObjectError(*stream)),
            (std::vector<uint32_t>{kStreamMissingVolumeError, kFileNotFound}));
  stream->Seek(120);
  stream->Read(buffer.data(), 1, &done);
  EXPECT_EQ(ChainCodes(TakeFileObjectError(*stream)),
            (std::vector<uint32_t>{kStreamSeekError, kFileNotFound}));
  stream->Seek(250);
  EXPECT_EQ(ReadAll(*stream), CountingFrom(60, 250));
  PreloadRegionRecord preload = StorePreloadRegion({110, 10});
  stream->IOCTL(preload.data());
  EXPECT_EQ(TakeFileObjectError(*stream).GetCode(), kFileNotFound);
  // The first volumes missing: the very first read finds the gap.
  auto late = OpenReadOnly(fixture.Container({false, false, true}), fixture.ends[2]);
  late->Read(buffer.data(), 1, &done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(ChainCodes(TakeFileObjectError(*late)),
            (std::vector<uint32_t>{kStreamSeekError, kFileNotFound}));
  late->Seek(250);
  EXPECT_EQ(ReadAll(*late), CountingFrom(60, 250));
}

TEST(RIOStream, WriterRequestsReachTheBlockBeingWritten) {
  auto container = std::make_shared<FakeFile>();
  RIOStream stream(ReadWriteMode{}, container, kPassword, kAes256, 0);
  uint32_t split[2] = {MakeRequestCode("SPLT"), 0};
  stream.IOCTL(split);  // makes the writer (which may refuse the request itself)
  TakeFileObjectError(stream);
  stream.Truncate(1);
  EXPECT_EQ(TakeFileObjectError(stream).GetCode(), kStreamWritingError);
  uint8_t pad[28] = {'W', 'P', 'A', 'D'};
  stream.IOCTL(pad);
  EXPECT_EQ(TakeFileObjectError(stream).GetCode(), kFileNotSupported);
}

}  // namespace
