/*
 * Tests which algorithm the compressing writer picks and what reaches the storage when a stream is
 * closed, dropped or fails. Most tests write blobs through a writer over `FakeTreeStorage` and
 * look at the stored bytes: `IsLz4Frame` recognises LZ4, and `LevelEncoding` gives the exact bytes
 * expected from the level's own algorithm. Random bytes serve as data that does not shrink, text
 * as data that does. The order of writes matters, because blobs already written under a tag decide
 * how its next one is compressed.
 */
#include "plugin/bridge/adaptive_compressing_item_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugin/bridge/testing/blob_fixtures.h"
#include "plugin/file/model/file_object.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/testing/fake_tree_storage.h"
#include "plugin/streams/compressing_stream.h"
#include "plugin/streams/file_over_stream.h"

namespace AppBackup {
namespace {

using testing::FakeTreeStorage;
using testing::IsLz4Frame;
using testing::RandomBytes;
using testing::TextBytes;
using testing::WholeBlob;
using testing::WriteStreamedBlob;

// What the compressing file writes for `data` at `level` with the level's own algorithm.
std::string LevelEncoding(const std::string& data, std::uint32_t level) {
  auto sink = std::make_shared<OFileOverBlob>();
  // The checksum and restart flags must equal those the writer uses, or the byte-for-byte
  // comparisons would fail.
  auto file = Backup::Streams::Compression::CreateCompressingStream(sink, level, true, false,
                                                                    kLevelSelector);
  std::uint32_t done = 0;
  file->Write(data.data(), static_cast<std::uint32_t>(data.size()), &done);
  file->Flush();
  EXPECT_FALSE(file->HasError());
  file.reset();
  return std::string(sink->GetBlob().begin(), sink->GetBlob().end());
}

// The pair 949 and 950 of 1000 sits on either side of the limit; 10 bytes growing to 20 give 2000,
// well above it.
TEST(AdaptiveCompressingItemWriter, ABlobKeepingNinetyFivePercentIsPoorlyCompressible) {
  const struct {
    std::uint64_t in, out;
    std::uint32_t selector;
  } cases[] = {
      {1000, 949, kLevelSelector},       {1000, 950, kLz4Selector}, {1000000, 960000, kLz4Selector},
      {1000000, 400000, kLevelSelector}, {0, 0, kLevelSelector},    {10, 20, kLz4Selector},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.in) + " -> " + std::to_string(c.out));
    EXPECT_EQ(SelectorAfter(c.in, c.out), c.selector);
  }
}

TEST(AdaptiveCompressingItemWriter, StreamsLearnPerTagAndSwitchBack) {
  FakeTreeStorage tree({.name = u"root"});
  std::shared_ptr<ItemWriter> target = tree.OpenWriter();
  auto writer = CreateAdaptiveCompressingItemWriter(target, 4);
  // Looks the blob up afresh on each call, since a later blob of the same tag replaces the stored
  // one.
  auto stored = [&](std::uint8_t tag) { return tree.Root().blobs.at(tag); };
  const std::string noise = RandomBytes(200000);
  const std::string text = TextBytes(200000);

  WriteStreamedBlob(*writer, 7, noise);
  EXPECT_TRUE(IsLz4Frame(stored(7))) << "a new tag starts with LZ4";
  WriteStreamedBlob(*writer, 7, noise);
  EXPECT_TRUE(IsLz4Frame(stored(7))) << "noise keeps its tag on LZ4";

  // A stream cannot be compressed again, so this first text stays an LZ4 frame; its good ratio
  // only shows in the next blob of tag 8.
  WriteStreamedBlob(*writer, 8, text);
  EXPECT_TRUE(IsLz4Frame(stored(8)));
  // A child shares what the parent learnt.
  auto child = writer->CreateChild(0, ItemUid{u"c"});
  WriteStreamedBlob(*child, 8, text);
  EXPECT_EQ(tree.Root().children.front().blobs.at(8), LevelEncoding(text, 4))
      << "text moves its tag to deflate at the writer's level";
  // The choice was made from the text before it, so this noise still goes through deflate. Its
  // poor ratio is recorded on close and sends the following blob to LZ4.
  WriteStreamedBlob(*writer, 8, noise);
  EXPECT_FALSE(IsLz4Frame(stored(8)));
  WriteStreamedBlob(*writer, 8, noise);
  EXPECT_TRUE(IsLz4Frame(stored(8))) << "deflate that keeps 95% sends the tag back to LZ4";

  // Leaves `bytes_in` at 0, which `SelectorAfter` counts as compressible, so the noise that
  // follows is deflated although it will not shrink.
  WriteStreamedBlob(*writer, 9, "");
  WriteStreamedBlob(*writer, 9, noise);
  EXPECT_FALSE(IsLz4Frame(stored(9))) << "an empty blob counts as compressible";
}

TEST(AdaptiveCompressingItemWriter, WholeBlobsUseTheLevelsEncodingOnceCompressible) {
  const std::string text = TextBytes(50000);
  // Level 0 never consults what was learnt; 2, 3 and 12 are the fast encoder, the rest zlib.
  for (const std::uint32_t level : {0u, 1u, 2u, 3u, 4u, 10u, 12u}) {
    SCOPED_TRACE(level);
    FakeTreeStorage tree({.name = u"root"});
    auto writer = CreateAdaptiveCompressingItemWriter(tree.OpenWriter(), level);
    BlobRecord blob = WholeBlob(3, text);
    // Unlike a stream, a whole blob found compressible is compressed again within the same call,
    // so even the first blob of the tag is stored in the level's encoding.
    writer->WriteBlob(blob);
    EXPECT_EQ(tree.Root().blobs.at(3), LevelEncoding(text, level));
    WriteStreamedBlob(*writer, 3, text);
    EXPECT_EQ(tree.Root().blobs.at(3), LevelEncoding(text, level)) << "the tag stays on it";
  }
  FakeTreeStorage tree({.name = u"root"});
  auto writer = CreateAdaptiveCompressingItemWriter(tree.OpenWriter(), 6);
  BlobRecord noise = WholeBlob(4, RandomBytes(50000));
  writer->WriteBlob(noise);
  EXPECT_TRUE(IsLz4Frame(tree.Root().blobs.at(4)));
  BlobRecord empty = WholeBlob(5, "");
  ItemRecord child{0, ItemUid{u"c"}, {}, empty};
  // The child's record brings its own blob, which has to be compressed on this path too. With no
  // input bytes it counts as compressible and ends in the level's encoding.
  writer->AddChild(child);
  EXPECT_EQ(tree.Root().children.front().blobs.at(5), LevelEncoding("", 6));
}

TEST(AdaptiveCompressingItemWriter, AStreamDroppedUnclosedCommitsNothing) {
  FakeTreeStorage tree({.name = u"root"});
  auto writer = CreateAdaptiveCompressingItemWriter(tree.OpenWriter(), 4);
  {
    // The inner block destroys the stream without a `Close` before the journal is read.
    auto stream = writer->CreateBlob(BlobRecord{BlockInfo{1, 0}, nullptr});
    stream->Write(CreateBufferOverBlob(std::vector<std::uint8_t>(1000, 'a')));
  }
  const auto journal = tree.Journal();
  EXPECT_EQ(journal.front(), "CreateBlob 1");
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "CloseBlob"), 0);
  // Nothing was learnt either: the next blob of the tag is still LZ4.
  WriteStreamedBlob(*writer, 1, TextBytes(1000));
  EXPECT_TRUE(IsLz4Frame(tree.Root().blobs.at(1)));
}

// A target whose Close fails.
class FailingCloseWriter : public testing::BlobOnlyItemWriter {
 public:
  class Stream : public OutputStream {
   public:
    void Write(std::unique_ptr<Buffer>) override {}
    // Writes are accepted, so the failure first appears when the finishing flush closes the
    // target.
    void Close() override {
      throw InitErrorWithAnsiMessage(TARVO_ERROR_SITE_AT(0x11, "Close", 1), 0x15d0999, "full");
    }
  };
  std::unique_ptr<OutputStream> CreateBlob(const BlobRecord&) override {
    return std::make_unique<Stream>();
  }
};

TEST(AdaptiveCompressingItemWriter, ATargetThatCannotCloseFailsTheStreamsClose) {
  auto writer = CreateAdaptiveCompressingItemWriter(std::make_shared<FailingCloseWriter>(), 4);
  auto stream = writer->CreateBlob(BlobRecord{BlockInfo{2, 0}, nullptr});
  stream->Write(CreateBufferOverBlob(std::vector<std::uint8_t>(100, 'a')));
  // The target's 0x15d0999 is caught in the sink, stored there beneath 0x40003, and thrown again
  // by the checked flush in `Close`. The codes are searched for rather than compared as a list, so
  // other links in the chain do not matter.
  const auto codes =
      error_testing::ChainCodes(error_testing::ExpectThrown([&] { stream->Close(); }));
  EXPECT_NE(std::find(codes.begin(), codes.end(), 0x40003u), codes.end());
  EXPECT_NE(std::find(codes.begin(), codes.end(), 0x15d0999u), codes.end());
}

}  // namespace
}  // namespace AppBackup
