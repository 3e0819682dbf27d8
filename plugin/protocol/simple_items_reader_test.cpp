/*
 * Tests the items reader against a recording bridge that serves scripted frames and blobs and logs
 * the calls it gets. A test sets the script, creates the reader, walks or drops it, then compares
 * log lines. Order in the log matters as much as the values: it shows when frames are read and
 * when the view is closed.
 */
#include "plugin/protocol/simple_items_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/testing/fake_tree_storage.h"
#include "plugin/protocol/testing/recording_bridge.h"

namespace AppBackup {
namespace {

using error_testing::ThrownCode;
using testing::BufferText;
using testing::Narrow;
using testing::RecordingBridge;

constexpr std::uint32_t kInvalidEnumeratorCode = 0x15D000A;

ItemSelection Children(std::u16string start = u"") {
  ItemQuery query;
  // Qualified because this function's own name hides the one in AppBackup.
  query.What.Traversal = AppBackup::Children;
  query.What.StartPath = std::move(start);
  return ItemSelection{.Queries = {query}, .Options = {}};
}

// `count` records named "n<key>", keys from `first`.
ItemDataFrame Frame(std::uint64_t first, std::size_t count) {
  ItemDataFrame frame(count);
  for (std::size_t i = 0; i < count; ++i) {
    frame[i].Key = first + i;
    const std::string name = "n" + std::to_string(first + i);
    frame[i].Uid.name.assign(name.begin(), name.end());
    frame[i].Rank = 2;
  }
  return frame;
}

class SimpleItemsReaderTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingBridge> bridge_ = std::make_shared<RecordingBridge>();
};

TEST_F(SimpleItemsReaderTest, ReadsFrameAfterFrameUntilAnEmptyOne) {
  bridge_->ServeFrames({Frame(0, 1000), Frame(1000, 1000), Frame(2000, 500)});
  std::unique_ptr<ItemsReader> reader = CreateSimpleItemsReader(bridge_, Children(), 1000);
  EXPECT_EQ(bridge_->Count("ReadNextFrame"), 1u);
  std::size_t count = 0;
  bool in_order = true;
  for (; reader->IsValid(); reader->MoveNext()) {
    // Frame numbers its records on from first, so the running count is also the expected name,
    // across frame borders too.
    in_order = in_order && Narrow(reader->GetUid().name) == "n" + std::to_string(count);
    EXPECT_EQ(reader->GetRank(), 2u);
    ++count;
  }
  EXPECT_EQ(count, 2500u);
  EXPECT_TRUE(in_order);
  // Count matches by prefix, so this covers full, short and empty frames: 1000, 1000, 500 and 0
  // make four.
  EXPECT_EQ(bridge_->Count("ReadNextFrame 1 max 1000"), 4u);
  EXPECT_EQ(bridge_->Log().back(), "ReadNextFrame 1 max 1000 gave 0");
  EXPECT_EQ(ThrownCode([&] { reader->MoveNext(); }), kInvalidEnumeratorCode);
  reader.reset();
  EXPECT_EQ(bridge_->Log().back(), "CloseView 1");
}

TEST_F(SimpleItemsReaderTest, AZeroFrameOpensNothing) {
  // With a script set, a view opened by mistake would succeed and show in the log, so the empty
  // log below means something.
  bridge_->ServeFrames({});
  const Common::Error error =
      error_testing::ExpectThrown([&] { CreateSimpleItemsReader(bridge_, Children(), 0); });
  EXPECT_EQ(error.GetCode(), kLoaderFrameNotPositiveErrorCode);
  EXPECT_TRUE(bridge_->Log().empty());
}

TEST_F(SimpleItemsReaderTest, AnEmptySelectionIsAnInvalidReaderThatClosesItsView) {
  bridge_->ServeFrames({});
  std::unique_ptr<ItemsReader> reader = CreateSimpleItemsReader(bridge_, Children(), 10);
  EXPECT_FALSE(reader->IsValid());
  EXPECT_EQ(ThrownCode([&] { reader->GetUid(); }), kInvalidEnumeratorCode);
  EXPECT_EQ(ThrownCode([&] { reader->CreateDataReader(); }), kInvalidEnumeratorCode);
  reader->Cancel();
  // Cancel alone must not close the view; that waits for the reset below.
  EXPECT_EQ(bridge_->Count("CloseView"), 0u);
  reader.reset();
  EXPECT_EQ(bridge_->Log(), (std::vector<std::string>{"OpenView 1", "ReadNextFrame 1 max 10 gave 0",
                                                      "CancelView 1", "CloseView 1"}));
}

TEST_F(SimpleItemsReaderTest, DataReadersAndTheirBlobsKeepTheViewOpen) {
  ItemDataFrame frame = Frame(0, 2);
  frame[1].Blobs = {{.tag = 7, .rank = 0}};
  bridge_->ServeFrames({frame});
  bridge_->ServeBlobs({{7, "blob"}});
  std::unique_ptr<ItemsReader> reader = CreateSimpleItemsReader(bridge_, Children(), 10);
  reader->MoveNext();
  std::unique_ptr<DataReader> data = reader->CreateDataReader();
  // From here only the data reader holds the view; after data.reset() only the stream does.
  reader.reset();
  std::unique_ptr<InputStream> blob = data->ReadBlob(7);
  data.reset();
  EXPECT_EQ(bridge_->Count("CloseView"), 0u);
  EXPECT_EQ(BufferText(*blob->Read(10)), "blob");
  blob.reset();
  // The close is the last line, so it comes after whatever the stream logs while it goes.
  EXPECT_EQ(bridge_->Log().back(), "CloseView 1");
  EXPECT_EQ(bridge_->Count("CloseView"), 1u);
}

}  // namespace
}  // namespace AppBackup
