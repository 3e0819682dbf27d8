/*
 * Runs selections through the local items view over a small fake tree and checks the records,
 * keys, blobs and errors that come back. A test builds queries, passes them to the fixture's
 * factory for a view, then reads sub-frames and opens blobs by the keys in them. Order matters: a
 * key opens nothing until the read that hands it out, and a later read may drop its reader. Call
 * counters on the fake storage and processor factory show work that results alone can't, such as a
 * reader not being asked.
 */
#include "plugin/bridge/local_items_view.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "plugin/bridge/testing/read_fixtures.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/testing/fake_tree_storage.h"
#include "plugin/protocol/testing/recording_bridge.h"
#include "plugin/query/aggregation.h"
#include "plugin/query/testing/query_testing.h"

namespace AppBackup {
namespace {

using error_testing::ExpectThrown;
using error_testing::ThrownCode;
using testing::FakeItem;
using testing::Narrow;

// OpenBlob raises this for a key that was not handed out, whose reader was dropped or whose record
// failed. A handed-out item that merely lacks the blob gives kItemBlobNotFoundErrorCode instead,
// so the tests keep the two codes apart.
constexpr std::uint32_t kExpressionCode = 0x15D001F;

// An empty start path begins at the tree's root, so Query(Children) selects a, b, c, d and e.
ItemQuery Query(std::uint32_t traversal, std::u16string start = u"") {
  ItemQuery query;
  query.What.Traversal = traversal;
  query.What.StartPath = std::move(start);
  return query;
}

// An empty optional asks for every attribute. With a set, the smallest id also decides whether
// blob lists are read: below 256 they are, from 256 up they are not.
SelectionOptions WithIds(Core::Optional<std::set<std::uint32_t>> ids) {
  SelectionOptions options;
  options.AttributeIds = std::move(ids);
  return options;
}

ItemSelection Selection(std::vector<ItemQuery> queries, SelectionOptions options = {}) {
  return ItemSelection{.Queries = std::move(queries), .Options = std::move(options)};
}

// The name in a record is the node's path, so a nested item appears as "b/b1" and not as "b1".
std::vector<std::string> Names(const ItemDataFrame& frame) {
  std::vector<std::string> names;
  for (const ItemData& record : frame) names.push_back(Narrow(record.Uid.name));
  return names;
}

std::vector<std::uint64_t> Keys(const ItemDataFrame& frame) {
  std::vector<std::uint64_t> keys;
  for (const ItemData& record : frame) keys.push_back(record.Key);
  return keys;
}

std::set<std::uint32_t> Groups(const ItemData& record) {
  std::set<std::uint32_t> ids;
  for (const auto& group : record.Properties) ids.insert(group.first);
  return ids;
}

// Both `at` calls and `std::get` throw when the group, the property or its type is wrong, so a
// missing index fails the test and can't pass as query 0.
std::uint64_t QueryIndexOf(const ItemData& record) {
  return std::get<std::uint64_t>(record.Properties.at(kItemLayerRank)->at(kQueryIndexProperty));
}

// root -> a (groups 0 and 5, blob 7 "alpha"), b -> b1, b2, then c, d, e.
FakeItem SampleTree() {
  FakeItem a{.name = u"a",
             .properties = {{0, {{"n", std::uint64_t{1}}}}, {5, {{"five", true}}}},
             .blobs = {{7, "alpha"}}};
  FakeItem b{.name = u"b",
             .properties = {{0, {{"n", std::uint64_t{2}}}}},
             .children = {FakeItem{.name = u"b1"}, FakeItem{.name = u"b2"}}};
  // Seven items lie below the root, fewer than the batch limit of 32, so one full batch can take
  // the whole tree.
  return FakeItem{
      .name = u"root",
      .children = {a, b, FakeItem{.name = u"c"}, FakeItem{.name = u"d"}, FakeItem{.name = u"e"}}};
}

class LocalItemsViewTest : public ::testing::Test {
 protected:
  std::unique_ptr<ItemsView> Select(const ItemSelection& selection) {
    return factory_->SelectItemsData(selection);
  }

  // Every record of the view, read `max_count` at a time.
  static ItemDataFrame ReadAll(ItemsView& view, std::uint32_t max_count) {
    ItemDataFrame all;
    // One frame serves all the calls, so refilling used records is exercised here too. `max_count`
    // must be above 0: a read of 0 gives an empty frame, which would end the loop before any item
    // was taken.
    for (ItemDataFrame frame;;) {
      view.ReadNextSubframe(max_count, frame);
      if (frame.empty()) return all;
      all.insert(all.end(), frame.begin(), frame.end());
    }
  }

  // The members initialize in this order, and each later one needs earlier ones: the processor
  // factory takes a reader of the tree, and the view factory takes the processors and the
  // session's canceller.
  testing::FakeTreeStorage tree_{SampleTree()};
  std::shared_ptr<testing::TreeProcessorFactory> processors_ =
      std::make_shared<testing::TreeProcessorFactory>(tree_.OpenReader());
  std::shared_ptr<Canceller> session_canceller_ = CreateStandardCanceller();
  std::unique_ptr<ItemsViewFactory> factory_ =
      CreateLocalItemsViewFactory(processors_, session_canceller_);
};

TEST_F(LocalItemsViewTest, BatchSizeFollowsTheSelectionButNotTheRecords) {
  auto limited = [](std::uint32_t limit) {
    ItemQuery query = Query(Descendants);
    query.Limit = limit;
    return query;
  };
  const std::vector<std::string> all = {"a", "b", "b/b1", "b/b2", "c", "d", "e"};
  const std::vector<std::string> five = {"a", "b", "b/b1", "b/b2", "c"};
  struct Case {
    const char* label;
    std::vector<ItemQuery> queries;
    // Compared with the frame's capacity, which the view reserves only when it is 0 on entry;
    // hence the fresh frame for each case. Limit 100 is cut to 32, and two queries get 32 even
    // though they yield three records.
    std::size_t reserved;  // a lone batch is handed out as reserved
    std::vector<std::string> names;
  } cases[] = {
      {"self", {Query(Self, u"b")}, 1, {"b"}},
      {"limit 5", {limited(5)}, 5, five},
      {"limit 100", {limited(100)}, 32, all},
      {"no limit", {Query(Descendants)}, 32, all},
      {"two queries", {Query(Self, u"b"), Query(Children, u"b")}, 32, {"b", "b/b1", "b/b2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ItemDataFrame frame;
    Select(Selection(c.queries))->ReadNextSubframe(1000, frame);
    EXPECT_EQ(Names(frame), c.names);
    EXPECT_EQ(frame.capacity(), c.reserved);
    // Small reads must join up to the same list. With limit 5 and `max_count` 2 the calls return
    // 2, 2 and 1 records, then an empty frame.
    for (const std::uint32_t max_count : {1u, 2u, 3u}) {
      EXPECT_EQ(Names(ReadAll(*Select(Selection(c.queries)), max_count)), c.names) << max_count;
    }
  }
}

TEST_F(LocalItemsViewTest, KeysRunOnAcrossCallsAndRestartInANewView) {
  std::unique_ptr<ItemsView> view = Select(Selection({Query(Children)}));
  ItemDataFrame frame;
  view->ReadNextSubframe(0, frame);  // takes nothing
  EXPECT_TRUE(frame.empty());
  view->ReadNextSubframe(3, frame);
  EXPECT_EQ(Keys(frame), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(Names(frame), (std::vector<std::string>{"a", "b", "c"}));
  view->ReadNextSubframe(3, frame);
  EXPECT_EQ(Keys(frame), (std::vector<std::uint64_t>{3, 4}));
  // Reading past the end is repeatable: it neither fails nor starts the items over.
  for (int i = 0; i < 2; ++i) {
    view->ReadNextSubframe(3, frame);
    EXPECT_TRUE(frame.empty());
  }
  // The key counter belongs to the view, so a new one begins at 0 whatever other views handed out.
  Select(Selection({Query(Children)}))->ReadNextSubframe(3, frame);
  EXPECT_EQ(Keys(frame), (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST_F(LocalItemsViewTest, RecordsCarryPathRankAndTheIndexOfTheirQuery) {
  // The first query finds nothing but still uses up index 0, so the records carry 1, 1 and 2. The
  // index counts queries, not results.
  const ItemDataFrame records = ReadAll(
      *Select(Selection({Query(Self, u"missing"), Query(Children, u"b"), Query(Self, u"a")})), 10);
  ASSERT_EQ(Names(records), (std::vector<std::string>{"b/b1", "b/b2", "a"}));
  EXPECT_EQ(QueryIndexOf(records[0]), 1u);
  EXPECT_EQ(QueryIndexOf(records[1]), 1u);
  EXPECT_EQ(QueryIndexOf(records[2]), 2u);
  // The group the reader has at 0x10000 is copied, never changed in place.
  EXPECT_EQ(tree_.Root().children.front().properties.count(kItemLayerRank), 0u);
}

// The view adds kItemLayerRank to any chosen ids, so that group is present in each case. For {300}
// the smallest id is 300, not below 256, so the blob of "a" is not listed; for {5} it is.
TEST_F(LocalItemsViewTest, AttributeIdsChooseGroupsAndBlobs) {
  struct Case {
    const char* label;
    Core::Optional<std::set<std::uint32_t>> ids;
    std::set<std::uint32_t> groups;
    bool blobs;
  } cases[] = {
      {"every attribute", {}, {0, 5, kItemLayerRank}, true},
      {"group 5", std::set<std::uint32_t>{5}, {5, kItemLayerRank}, true},
      {"group 300", std::set<std::uint32_t>{300}, {kItemLayerRank}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ItemDataFrame frame;
    Select(Selection({Query(Self, u"a")}, WithIds(c.ids)))->ReadNextSubframe(1, frame);
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_EQ(Groups(frame[0]), c.groups);
    EXPECT_EQ(frame[0].Blobs.size(), c.blobs ? 1u : 0u);
  }
}

TEST_F(LocalItemsViewTest, AReusedFrameKeepsNothingOfItsEarlierRecords) {
  // The records of "a" (groups 0 and 5, a blob) are refilled by items with less.
  struct Case {
    const char* label;
    ItemSelection selection;
    std::vector<std::string> names;
    std::set<std::uint32_t> groups;
  } cases[] = {
      {"no groups, no blobs", Selection({Query(Self, u"c")}), {"c"}, {kItemLayerRank}},
      {"blob lists unread",
       Selection({Query(Self, u"a")}, WithIds(std::set<std::uint32_t>{300})),
       {"a"},
       {kItemLayerRank}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ItemDataFrame frame;
    // Selecting "a" twice leaves two full records in the frame. The next read fills only the
    // first, so the second must be cut off and the first must lose its groups and blob.
    Select(Selection({Query(Self, u"a"), Query(Self, u"a")}))->ReadNextSubframe(2, frame);
    ASSERT_EQ(frame.size(), 2u);
    Select(c.selection)->ReadNextSubframe(2, frame);
    EXPECT_EQ(Names(frame), c.names);
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_EQ(frame[0].Key, 0u);
    EXPECT_EQ(Groups(frame[0]), c.groups);
    EXPECT_EQ(QueryIndexOf(frame[0]), 0u);
    EXPECT_TRUE(frame[0].Blobs.empty());
  }
}

TEST_F(LocalItemsViewTest, AnAggregateKeepsItsResultBesideTheQueryIndex) {
  ItemQuery count = Query(Children);
  count.Aggregate = AggregateClause(CountAggregate{});
  ItemDataFrame frame;
  // Only group 5 is asked for, yet the count must arrive: it lies in the group the view adds to
  // the ids. The query index has to join that group without replacing it.
  Select(Selection({count}, WithIds(std::set<std::uint32_t>{5})))->ReadNextSubframe(10, frame);
  ASSERT_EQ(frame.size(), 1u);
  const PropertyMap& layer = *frame[0].Properties.at(kItemLayerRank);
  EXPECT_EQ(layer.at(kAggregationResultProperty), PropertyValueType(std::uint64_t{5}));
  EXPECT_EQ(layer.at(kQueryIndexProperty), PropertyValueType(std::uint64_t{0}));
}

TEST_F(LocalItemsViewTest, BlobsOpenByKeyWhileTheViewKeepsTheReader) {
  auto open_earlier_blob = [&](bool caching) {
    SelectionOptions options;
    options.Parameters =
        std::make_shared<PropertyMap>(PropertyMap{{kNonCachingItemsCursorOption, !caching}});
    std::unique_ptr<ItemsView> view = Select(Selection({Query(Children)}, options));
    ItemDataFrame frame;
    view->ReadNextSubframe(1, frame);  // a, key 0
    // Without caching, this second call drops the reader of key 0 and moves the first valid key to
    // 1, so key 0 then counts as never handed out.
    view->ReadNextSubframe(1, frame);
    // The view is destroyed on return, so the caller reading "alpha" also shows that an open blob
    // outlives its view.
    return view->OpenBlob(0, 7);
  };
  std::unique_ptr<RandomAccessInputStream> blob = open_earlier_blob(true);
  EXPECT_EQ(testing::BufferText(*blob->Read(100)), "alpha");
  EXPECT_EQ(ThrownCode([&] { open_earlier_blob(false); }), kExpressionCode);

  std::unique_ptr<ItemsView> view = Select(Selection({Query(Children)}));
  // Nothing has been read yet, so even key 0 is unknown.
  const Common::Error unknown = ExpectThrown([&] { view->OpenBlob(0, 7); });
  EXPECT_EQ(unknown.GetCode(), kExpressionCode);
  EXPECT_EQ(testing::ExpressionOf(unknown), "it != container.end()");
  ItemDataFrame frame;
  view->ReadNextSubframe(1, frame);
  // Here the item has a blob, so its reader was kept, and it is the reader that refuses tag 9.
  EXPECT_EQ(ThrownCode([&] { view->OpenBlob(0, 9); }), kItemBlobNotFoundErrorCode);
}

TEST_F(LocalItemsViewTest, OnlyAKnownBloblessItemLetsItsReaderGo) {
  // a (key 0) has a blob, b (key 1) none; groups from 256 up leave the blob lists unread.
  for (const bool lists_read : {true, false}) {
    SCOPED_TRACE(lists_read);
    const SelectionOptions options =
        lists_read ? SelectionOptions{} : WithIds(std::set<std::uint32_t>{300});
    std::unique_ptr<ItemsView> view = Select(Selection({Query(Children)}, options));
    ItemDataFrame frame;
    view->ReadNextSubframe(2, frame);
    // Moves on past b to show that keys 0 and 1 still answer later, and that letting a reader go
    // does not give its key back: the new records get 2 and 3.
    view->ReadNextSubframe(2, frame);
    ASSERT_EQ(Keys(frame), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(testing::BufferText(*view->OpenBlob(0, 7)->Read(100)), "alpha");
    // Counted after the blob of "a" was opened, so the difference below belongs to key 1 alone.
    const int reads = tree_.Calls("ReadBlob");
    EXPECT_EQ(ThrownCode([&] { view->OpenBlob(1, 7); }), kItemBlobNotFoundErrorCode);
    // With the lists read, the view knows b has no blobs and answers by itself. With them unread
    // it had to keep the reader and ask it, which costs one call for the same error.
    EXPECT_EQ(tree_.Calls("ReadBlob") - reads, lists_read ? 0 : 1);
  }
}

TEST_F(LocalItemsViewTest, CancellingOneViewLeavesTheOthers) {
  std::unique_ptr<ItemsView> cancelled = Select(Selection({Query(Children)}));
  std::unique_ptr<ItemsView> other = Select(Selection({Query(Children)}));
  cancelled->Cancel();
  ItemDataFrame frame;
  EXPECT_EQ(ThrownCode([&] { cancelled->ReadNextSubframe(2, frame); }), kCanceledErrorCode);
  EXPECT_TRUE(frame.empty());
  cancelled->ReadNextSubframe(0, frame);  // takes nothing, so checks nothing
  other->ReadNextSubframe(2, frame);
  EXPECT_EQ(frame.size(), 2u);

  // The session's canceller is joined to that of each view, so this stops the view that the first
  // cancel left running.
  session_canceller_->Cancel();
  EXPECT_EQ(ThrownCode([&] { other->ReadNextSubframe(2, frame); }), kCanceledErrorCode);
}

// The view looks for a further item before it checks for cancellation, so a finished view reports
// its end and not an error.
TEST_F(LocalItemsViewTest, AnExhaustedViewEndsWithoutCheckingCancellation) {
  std::unique_ptr<ItemsView> view = Select(Selection({Query(Self, u"c")}));
  ItemDataFrame frame;
  view->ReadNextSubframe(5, frame);
  view->Cancel();
  view->ReadNextSubframe(5, frame);
  EXPECT_TRUE(frame.empty());
}

TEST_F(LocalItemsViewTest, ALimitOfZeroReadsNothing) {
  ItemQuery none = Query(Children);
  none.Limit = 0u;
  // The frame starts with one record, so ending up empty shows that the read cleared it.
  ItemDataFrame frame{ItemData{}};
  // The limit makes the batch size 0. The view must leave its loop on that, because a batch of 0
  // records is never short of the 0 wanted and the loop would not end.
  Select(Selection({none}))->ReadNextSubframe(10, frame);
  EXPECT_TRUE(frame.empty());
}

TEST_F(LocalItemsViewTest, RefusedAndInvalidSelectionsMakeNoView) {
  // The first query is accepted and the second refused, so the whole selection fails before any
  // processing and before the tree is touched.
  processors_->RefuseQueryAt(1);
  const Common::Error refused = ExpectThrown([&] {
    Select(Selection({Query(Children), Query(Self, u"a")}));
  });
  EXPECT_EQ(refused.GetCode(), kItemQueryNotProcessedErrorCode);
  EXPECT_EQ(testing::MessageOf(refused), "Failed to process the item query.");
  EXPECT_EQ(processors_->Processed(), 0);
  EXPECT_EQ(tree_.Calls("GetChildren"), 0);

  EXPECT_EQ(ThrownCode([&] { Select(Selection({})); }), 0x15E000Du);
  // The count stays at 1, from the refused selection: an empty one fails validation before a
  // processor is created.
  EXPECT_EQ(processors_->Created(), 1);
}

TEST_F(LocalItemsViewTest, AFailedReadLosesItsRecordsAndStartsAgainAtTheFailingItem) {
  auto faulty = std::make_shared<query_testing::FaultyReader>(tree_.OpenReader(), u"b");
  factory_ = CreateLocalItemsViewFactory(std::make_shared<testing::TreeProcessorFactory>(faulty),
                                         session_canceller_);
  std::unique_ptr<ItemsView> view = Select(Selection({Query(Children)}));
  ItemDataFrame frame;
  // The enumerator moves on only after a record succeeds, so the second call meets "b" again,
  // under a new key. The record of "a" is lost with the first frame and is not read again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ThrownCode([&] { view->ReadNextSubframe(10, frame); }),
              query_testing::kInjectedErrorCode);
    EXPECT_TRUE(frame.empty());
  }
  // "a" (key 0) was read before "b" failed twice (keys 1 and 2): a failed key opens nothing, as
  // an unknown one, where a blobless item's key is told it has no such blob.
  EXPECT_EQ(testing::BufferText(*view->OpenBlob(0, 7)->Read(100)), "alpha");
  EXPECT_EQ(ThrownCode([&] { view->OpenBlob(1, 7); }), kExpressionCode);
  EXPECT_EQ(ThrownCode([&] { view->OpenBlob(2, 7); }), kExpressionCode);
}

}  // namespace
}  // namespace AppBackup
