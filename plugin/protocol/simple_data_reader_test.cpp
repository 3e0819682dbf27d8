/*
 * Runs the reader and its streams against a recording bridge, whose log shows which calls were
 * made and with what arguments. The property tests expect that log to stay empty, since the record
 * alone must answer. The blob tests follow a stream from opening through sequential and positional
 * reads to the close in its destructor.
 */
#include "plugin/protocol/simple_data_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/testing/fake_tree_storage.h"
#include "plugin/protocol/testing/recording_bridge.h"
#include "plugin/streams/random_access_input_stream.h"

namespace AppBackup {
namespace {

using error_testing::ExpectThrown;
using testing::BufferText;
using testing::RecordingBridge;

class SimpleDataReaderTest : public ::testing::Test {
 protected:
  std::unique_ptr<DataReader> Reader(const ItemData& item) {
    // The view handle 4 has no meaning beyond showing up again in the logged `OpenBlob` call.
    return CreateSimpleDataReader(4, item, bridge_);
  }

  std::unique_ptr<RandomAccessInputStream> Blob(std::uint8_t tag) {
    ItemData item{.Key = 9};
    item.Blobs = {{.tag = tag, .rank = 0}};
    // The reader is a temporary that is gone after this statement, so each test using this helper
    // also shows that a stream works without its reader.
    std::unique_ptr<InputStream> stream = Reader(item)->ReadBlob(tag);
    auto* random = dynamic_cast<RandomAccessInputStream*>(stream.get());
    EXPECT_NE(random, nullptr);
    // Ownership passes to the returned pointer, which names the same object through its wider
    // interface.
    stream.release();
    return std::unique_ptr<RandomAccessInputStream>(random);
  }

  std::shared_ptr<RecordingBridge> bridge_ = std::make_shared<RecordingBridge>();
};

TEST_F(SimpleDataReaderTest, PropertiesComeFromTheRecord) {
  std::unique_ptr<DataReader> empty = Reader(ItemData{});
  // Filled beforehand to show that the call clears the vector rather than appending to it.
  std::vector<std::uint32_t> ranks = {3, 4};
  empty->GetAttributeRanks(ranks);
  EXPECT_TRUE(ranks.empty());
  EXPECT_FALSE(empty->HasAttributes(0));
  PropertyMapHolder untouched;
  const Common::Error missing = ExpectThrown([&] { empty->ReadProperties(0, untouched); });
  EXPECT_EQ(missing.GetCode(), kItemPropertiesNotFoundErrorCode);
  EXPECT_EQ(testing::MessageOf(missing), "Cannot find the item properties with rank '0'.");
  EXPECT_EQ(untouched, nullptr);

  ItemData item;
  item.Properties[kItemLayerRank] = std::make_shared<PropertyMap>(PropertyMap{{"q", true}});
  item.Properties[5] = std::make_shared<PropertyMap>(PropertyMap{{"n", std::uint64_t{1}}});
  std::unique_ptr<DataReader> reader = Reader(item);
  reader->GetAttributeRanks(ranks);
  // Rank 5 was inserted second but comes first, as the ranks follow key order.
  EXPECT_EQ(ranks, (std::vector<std::uint32_t>{5, kItemLayerRank}));
  EXPECT_TRUE(reader->HasAttributes(5));

  auto mine = std::make_shared<PropertyMap>(PropertyMap{{"old", false}});
  PropertyMapHolder holder = mine;
  reader->ReadProperties(5, holder);
  // The same map object must come back with its contents replaced, so "old" is gone from it.
  EXPECT_EQ(holder, mine);
  EXPECT_EQ(*holder, *item.Properties[5]);
  (*holder)["n"] = std::uint64_t{2};
  // The caller's map now says 2; a fresh read must still give 1, which proves that the record was
  // not changed through it.
  PropertyMapHolder fresh;
  reader->ReadProperties(5, fresh);
  EXPECT_EQ(fresh->at("n"), PropertyValueType(std::uint64_t{1}));
  EXPECT_TRUE(bridge_->Log().empty());
}

TEST_F(SimpleDataReaderTest, AnUnknownTagOpensNothing) {
  ItemData item;
  // Two entries may share a tag; the blob list must come back with both, in order.
  item.Blobs = {{.tag = 7, .rank = 3}, {.tag = 7, .rank = 4}};
  std::unique_ptr<DataReader> reader = Reader(item);
  std::vector<BlockInfo> infos;
  reader->GetBlobInfos(infos);
  EXPECT_EQ(infos, item.Blobs);
  const Common::Error error = ExpectThrown([&] { reader->ReadBlob(200); });
  EXPECT_EQ(error.GetCode(), kItemBlobNotFoundErrorCode);
  EXPECT_EQ(testing::MessageOf(error), "Cannot find the item blob with tag '200'.");
  EXPECT_TRUE(bridge_->Log().empty());
}

TEST_F(SimpleDataReaderTest, ReadsPassShortBlocksThroughAndMoveOnlyBySequentialOnes) {
  // With blocks capped at 4 bytes, the 11 bytes arrive as 4, 4 and 3, and a fourth read comes back
  // empty and ends the loop.
  bridge_->ServeBlobs({{7, "hello world"}}, 4);
  std::unique_ptr<RandomAccessInputStream> blob = Blob(7);
  std::vector<std::string> blocks;
  for (;;) {
    const std::string block = BufferText(*blob->Read(100));
    if (block.empty()) break;
    blocks.push_back(block);
  }
  EXPECT_EQ(blocks, (std::vector<std::string>{"hell", "o wo", "rld"}));
  EXPECT_EQ(blob->GetPosition(), 11u);
  EXPECT_EQ(BufferText(*blob->PRead(2, 3)), "llo");
  EXPECT_EQ(blob->GetPosition(), 11u);
  blob->SetPosition(6);
  EXPECT_EQ(BufferText(*blob->Read(2)), "wo");
  EXPECT_EQ(blob->GetPosition(), 8u);
  const std::vector<std::string> log = bridge_->Log();
  EXPECT_EQ(log.front(), "OpenBlob 4 key 9 tag 7 gave 1");
  EXPECT_EQ(log[1], "ReadBlock 1 at 0 size 100 sequential");
  // Entry 0 is the open and 1 to 4 are the loop's reads, the empty one included, so the positional
  // read is 5. `SetPosition` logs nothing, which makes the last read 6.
  EXPECT_EQ(log[5], "ReadBlock 1 at 2 size 3 positional");
  EXPECT_EQ(log[6], "ReadBlock 1 at 6 size 2 sequential");
  blob.reset();
  EXPECT_EQ(bridge_->Log().back(), "CloseBlob 1");
}

TEST_F(SimpleDataReaderTest, AFailedCloseOfTheBlobIsOnlyTraced) {
  bridge_->ServeBlobs({{7, "x"}});
  bridge_->FailCloseBlob(InitError({1, __FILE__, "CloseBlob", 1}, 0x15D0999));
  std::unique_ptr<RandomAccessInputStream> blob = Blob(7);
  EXPECT_NO_THROW(blob.reset());
  // The close was attempted once and not repeated after its failure.
  EXPECT_EQ(bridge_->Count("CloseBlob"), 1u);
}

}  // namespace
}  // namespace AppBackup
