/*
 * Runs the generic query processor over small trees built from FakeItem values and checks what
 * comes out as text lines or as single values. The fixture holds a tree, a reader on its root and
 * a canceller; a test changes the tree or swaps `root_` before it processes queries. Process feeds
 * the queries in and hands back lazy results, which Run, Aggregate and Describe drain into
 * something comparable. In a line such as "da/leaf@2" the last part is 1 for children of the root,
 * 2 for their children, and a dash for an item found by a Self query.
 */
#include "plugin/query/generic_query_processor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/item_properties.h"
#include "plugin/query/aggregation.h"
#include "plugin/query/testing/query_testing.h"
#include "plugin/values/predicate_factory.h"

namespace AppBackup {
namespace {

using query_testing::Lines;
using query_testing::Sized;
using testing::FakeItem;
using Lines_ = std::vector<std::string>;
using SortRule = std::variant<SortByPath, std::vector<SortAttribute>>;
using AggregateRule = std::variant<CountAggregate, SumAggregate, IsEmptyAggregate>;
using IdSet = std::set<std::uint32_t>;

ItemQuery Query(std::uint32_t traversal = Descendants, std::u16string start = u"") {
  ItemQuery query;
  query.What.Traversal = traversal;
  query.What.StartPath = std::move(start);
  return query;
}

class GenericQueryProcessorTest : public ::testing::Test {
 protected:
  // Five items v1..v5 with "Size" 1..5 under the root.
  static FakeItem FiveItems() {
    FakeItem root{.name = u"root"};
    for (std::uint64_t i = 1; i <= 5; ++i) {
      root.children.push_back(Sized(u"v" + std::u16string(1, char16_t(u'0' + i)), i));
    }
    return root;
  }

  std::unique_ptr<QueryResultEnumerator> Process(const std::vector<ItemQuery>& queries,
                                                 const SelectionOptions& options = {}) {
    // The processor dies when this function returns, so tests that pull results afterwards also
    // depend on results outliving it.
    std::unique_ptr<BatchQueryProcessor> processor =
        CreateGenericQueryProcessor(std::make_shared<ItemByUidFinder>(), root_);
    for (const ItemQuery& query : queries) EXPECT_TRUE(processor->AddQuery(query));
    return processor->ProcessQueries(options, canceller_);
  }

  // The lines of each query's results.
  std::vector<Lines_> Run(const std::vector<ItemQuery>& queries,
                          const SelectionOptions& options = {}) {
    std::vector<Lines_> all;
    for (auto results = Process(queries, options); results->IsValid(); results->MoveNext()) {
      all.push_back(Lines(*results->GetValue()));
    }
    return all;
  }

  // The "AggregationResult" of the one result of a query.
  PropertyValueType Aggregate(ItemQuery query, const SelectionOptions& options = {}) {
    std::unique_ptr<QueryResultEnumerator> results = Process({query}, options);
    std::shared_ptr<ItemDataEnumerator> items = results->GetValue();
    const PropertyMap properties = query_testing::PropertiesAt(items->GetValue(), kItemLayerRank);
    // Stepping past the first item must end the result: an aggregate gives a single item with one
    // property at kItemLayerRank.
    items->MoveNext();
    EXPECT_FALSE(items->IsValid());
    EXPECT_EQ(properties.size(), 1u);
    return properties.at(kAggregationResultProperty);
  }

  // `root_` is opened from `tree_`, so `tree_` must stay declared first: members are initialized
  // in the order of declaration.
  testing::FakeTreeStorage tree_{FiveItems()};
  ItemReaderPtr root_ = tree_.OpenReader();
  std::shared_ptr<Canceller> canceller_ = CreateStandardCanceller();
};

TEST_F(GenericQueryProcessorTest, OneResultPerQueryInOrder) {
  EXPECT_TRUE(Run({}).empty());
  // A start item that does not exist gives an empty result in its own place and does not shift the
  // results after it.
  ItemQuery missing = Query(Self, u"nothing");
  EXPECT_EQ(Run({Query(Self, u"v2"), missing, Query(Children, u"v1")}),
            (std::vector<Lines_>{{"v2@-"}, {}, {}}));
  root_ = nullptr;
  EXPECT_EQ(Run({Query(), Query()}), (std::vector<Lines_>{{}, {}}));
}

TEST_F(GenericQueryProcessorTest, WithoutAResolverFindsStartItemsAnyway) {
  std::unique_ptr<BatchQueryProcessor> processor = CreateGenericQueryProcessor(nullptr, root_);
  processor->AddQuery(Query(Self, u"v3"));
  std::unique_ptr<QueryResultEnumerator> results = processor->ProcessQueries({}, canceller_);
  EXPECT_EQ(Lines(*results->GetValue()), (Lines_{"v3@-"}));
}

TEST_F(GenericQueryProcessorTest, WhereSortSkipAndLimit) {
  struct Case {
    const char* label;
    std::uint32_t skip;
    Core::Optional<std::uint32_t> limit;
    Lines_ expected;
  };
  const std::vector<Case> cases = {
      {"all", 0, {}, {"v5@1", "v4@1", "v3@1", "v2@1"}},
      {"skip 1, limit 2", 1, 2u, {"v4@1", "v3@1"}},
      {"limit 0", 0, 0u, {}},
      {"skip past the end", 9, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Size > 1 drops v1, and the descending sort gives 5, 4, 3, 2. Skip 1 leaves 4, 3, 2 and Limit
    // 2 then keeps 4, 3; a limit applied before the skip would leave only v4.
    ItemQuery query = Query();
    query.Where = CreateAttributeGreaterPredicate("Size", 1);
    query.Sort.Emplace(std::vector<SortAttribute>{{"Size", false}});
    query.Skip = c.skip;
    query.Limit = c.limit;
    EXPECT_EQ(Run({query}), (std::vector<Lines_>{c.expected}));
  }
  ItemQuery query = Query();
  query.Skip = 1;
  query.Limit = 3u;
  EXPECT_EQ(Run({query}), (std::vector<Lines_>{{"v2@1", "v3@1", "v4@1"}}));
}

TEST_F(GenericQueryProcessorTest, Aggregates) {
  ItemQuery count = Query();
  count.Aggregate.Emplace(CountAggregate{});
  EXPECT_EQ(Aggregate(count), PropertyValueType(std::uint64_t{5}));
  ItemQuery sum = Query();
  sum.Aggregate.Emplace(SumAggregate{"Size"});
  EXPECT_EQ(Aggregate(sum), PropertyValueType(std::uint64_t{15}));
  ItemQuery empty = Query(Children, u"v1");
  empty.Aggregate.Emplace(IsEmptyAggregate{});
  EXPECT_EQ(Aggregate(empty), PropertyValueType(true));
  empty.Aggregate.Emplace(CountAggregate{});
  EXPECT_EQ(Aggregate(empty), PropertyValueType(std::uint64_t{0}));
  empty.Aggregate.Emplace(SumAggregate{"Size"});
  EXPECT_EQ(Aggregate(empty), PropertyValueType(std::uint64_t{0}));
  // Skip counts results after aggregation: it removes the one count item, leaving nothing, and
  // does not lower the count from 5 to 4.
  count.Skip = 1;
  EXPECT_EQ(Run({count}), (std::vector<Lines_>{{}}));
}

TEST_F(GenericQueryProcessorTest, SumWrapsAndConverts) {
  FakeItem root{.name = u"root"};
  // The largest 64-bit number: adding 2 gives 2^64 + 1, which wraps to a sum of 1.
  root.children.push_back(Sized(u"big", ~std::uint64_t{0}));
  root.children.push_back(Sized(u"two", 2));
  FakeItem text{.name = u"text"};
  // The text "42", the number 8 and the flag true convert to 42 + 8 + 1 = 51.
  text.properties[0]["N"] = std::u16string(u"42");
  FakeItem eight{.name = u"eight"};
  eight.properties[0]["N"] = std::uint64_t{8};
  FakeItem flag{.name = u"flag"};
  flag.properties[0]["N"] = true;
  root.children.push_back({.name = u"n", .children = {text, eight, flag}});
  testing::FakeTreeStorage tree(root);
  root_ = tree.OpenReader();

  ItemQuery wrap = Query(Children);
  // The item n has no "Size"; the first operand is false for it and the And stops there, so n
  // never reaches the sum.
  wrap.Where = CreateAndPredicate(std::make_shared<AttributeExistsPredicateNode>("Size"),
                                  CreateAttributeGreaterPredicate("Size", 1));
  wrap.Aggregate.Emplace(SumAggregate{"Size"});
  EXPECT_EQ(Aggregate(wrap), PropertyValueType(std::uint64_t{1}));

  ItemQuery mixed = Query(Children, u"n");
  mixed.Aggregate.Emplace(SumAggregate{"N"});
  EXPECT_EQ(Aggregate(mixed), PropertyValueType(std::uint64_t{51}));

  // Attribute ids that leave the property out: the first item lacks it.
  SelectionOptions rank1;
  rank1.AttributeIds = IdSet{1};
  // The lambda only calls Process and pulls nothing: the sum reads its items inside
  // ProcessQueries, and the error comes out there.
  EXPECT_EQ(error_testing::ThrownCode([&] { Process({mixed}, rank1); }),
            kRequiredPropertyMissingErrorCode);
}

// A session tree: the session item has its information at attribute 0, rank 0.
class SessionConversionTest : public GenericQueryProcessorTest {
 protected:
  // `root_` was opened by the base fixture before this body replaces the root, so the tests need
  // that reader to show the new tree.
  SessionConversionTest() {
    FakeItem session{.name = u"Session", .type = kSessionItemType};
    session.properties[0]["Info"] = std::uint64_t{7};
    session.properties[5]["Other"] = std::uint64_t{1};
    // Has a child with the session item's name but type 3, so that a conversion decided by name
    // instead of type would show.
    FakeItem impostor{.name = u"x", .children = {{.name = u"Session", .type = 3}}};
    impostor.children.front().properties[0]["Info"] = std::uint64_t{8};
    tree_.Root() = FakeItem{.name = u"root", .children = {session, impostor}};
  }

  // For each item named "Session" of the first query's results: "C" when it reads attribute 0's
  // properties as 258, else "P".
  std::string Describe(const std::vector<ItemQuery>& queries, const SelectionOptions& options) {
    // All queries go into the batch although just the first one's results are read: the choice to
    // convert is made for the batch as a whole.
    std::unique_ptr<QueryResultEnumerator> results = Process(queries, options);
    std::shared_ptr<ItemDataEnumerator> items = results->GetValue();
    std::string text;
    for (; items->IsValid(); items->MoveNext()) {
      const ItemNodeData item = items->GetValue();
      if (item.Reader->GetUid().name != u"Session") continue;
      text += item.Reader->HasAttributes(258) &&
                      query_testing::PropertiesAt(item, 258).count("Info") == 1
                  ? "C"
                  : "P";
    }
    return text;
  }
};

// A request for 258 alone is converted here for queries from the root and for Session itself, but
// one query that spells it "session" or asks for Session's children turns the conversion off for
// the whole batch. Ranks {0, 5} keep it on even beside a query for the children of x, while a
// second attribute id prevents it.
TEST_F(SessionConversionTest, OnlyForSessionInformationOfSessionItems) {
  SelectionOptions info;
  info.AttributeIds = IdSet{258};
  SelectionOptions info_and_more = info;
  info_and_more.AttributeIds = IdSet{258, 1};
  SelectionOptions zero_ranks = info;
  zero_ranks.Ranks = IdSet{0, 5};
  SelectionOptions rank1 = info;
  rank1.Ranks = IdSet{1};
  struct Case {
    const char* label;
    std::vector<ItemQuery> queries;
    SelectionOptions options;
    std::string expected;
  };
  // The item named "Session" below x is of another type and never converted.
  const std::vector<Case> cases = {
      {"from Session itself", {Query(SelfAndDescendants, u"Session")}, info, "C"},
      {"from the root and Session", {Query(), Query(Self, u"Session")}, info, "CP"},
      {"another case", {Query(), Query(Self, u"session")}, info, "PP"},
      {"children traversal", {Query(), Query(Children, u"Session")}, info, "PP"},
      {"more attribute ids", {Query()}, info_and_more, "PP"},
      {"ranks from 0 whatever the paths", {Query(), Query(Children, u"x")}, zero_ranks, "CP"},
      {"root queries with other ranks", {Query()}, rank1, "CP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Describe(c.queries, c.options), c.expected);
  }
}

TEST_F(SessionConversionTest, SessionItemListsTheLegacyAttributeAs258) {
  SelectionOptions info;
  info.AttributeIds = IdSet{258};
  std::unique_ptr<QueryResultEnumerator> results = Process({Query(Self, u"Session")}, info);
  const ItemNodeData item = results->GetValue()->GetValue();
  std::vector<std::uint32_t> ids;
  item.Reader->GetAttributeRanks(ids);
  // 258 takes the place of 0 in the list and 5 stays; attribute 0 is no longer listed but can
  // still be asked for and read.
  EXPECT_EQ(ids, (std::vector<std::uint32_t>{258, 5}));
  EXPECT_TRUE(item.Reader->HasAttributes(0));
  EXPECT_EQ(query_testing::PropertiesAt(item, 0).count("Info"), 1u);
  const ItemNodeData plain = ConvertSessionItem({tree_.OpenReader()->FindChild({u"x"}), nullptr});
  EXPECT_FALSE(plain.Reader->HasAttributes(258));
}

// The predicate can find "Info" only if 258 is turned into 0 before properties are read, because
// the tree stores it at 0. The item x/Session also has "Info" there, but its 8 fails the
// comparison with 7.
TEST_F(SessionConversionTest, StoragesAreAskedForTheLegacyAttribute) {
  SelectionOptions info;
  info.AttributeIds = IdSet{258};
  ItemQuery query = Query();
  query.Where = CreateAndPredicate(std::make_shared<AttributeExistsPredicateNode>("Info"),
                                   CreateAttributeEqualsPredicate("Info", std::uint64_t{7}));
  EXPECT_EQ(Run({query}, info), (std::vector<Lines_>{{"Session@1"}}));
  info.AttributeIds = IdSet{258, 1};
  EXPECT_EQ(Run({query}, info), (std::vector<Lines_>{{}}));
}

TEST_F(GenericQueryProcessorTest, CancelStopsTheNextPull) {
  std::unique_ptr<QueryResultEnumerator> results = Process({Query()});
  std::shared_ptr<ItemDataEnumerator> items = results->GetValue();
  items->MoveNext();
  canceller_->Cancel();
  // The first raise does not use up the cancellation: the MoveNext after it raises again.
  EXPECT_EQ(error_testing::ThrownCode([&] { items->GetValue(); }), kCanceledErrorCode);
  EXPECT_EQ(error_testing::ThrownCode([&] { items->MoveNext(); }), kCanceledErrorCode);
}

TEST_F(GenericQueryProcessorTest, ReadsOnlyWhatIsPulled) {
  FakeItem root{.name = u"root"};
  for (int i = 0; i < 20; ++i) {
    root.children.push_back(
        Sized(u"d" + std::u16string(1, char16_t(u'a' + i)), i, {Sized(u"leaf", 1)}));
  }
  testing::FakeTreeStorage tree(root);
  root_ = tree.OpenReader();
  ItemQuery query = Query();
  query.Limit = 3u;
  std::unique_ptr<QueryResultEnumerator> results = Process({query});
  // ProcessQueries itself has asked for the root's children, before any result is pulled.
  EXPECT_EQ(tree.Calls("GetChildren"), 1);
  EXPECT_EQ(Lines(*results->GetValue()), (Lines_{"da@1", "da/leaf@2", "db@1"}));
  // The root, da, da/leaf and db (asked by the step past the third result); not the other 18.
  EXPECT_EQ(tree.Calls("GetChildren"), 4);
  EXPECT_EQ(tree.Calls("ReadProperties"), 0);
}

}  // namespace
}  // namespace AppBackup
