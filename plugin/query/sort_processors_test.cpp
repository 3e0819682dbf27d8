/*
 * Checks both kinds of sorting on small in-memory trees by comparing the order of the paths that
 * come out. Path sorting is seen through a depth-first walk over the sorted tree, attribute
 * sorting through a flat list of the root's children taken in storage order. Expected orders are
 * written out, except for mixed kinds of values, where the test asks just that the items survive.
 */
#include "plugin/query/sort_processors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/container_enumerators.h"
#include "plugin/query/item_tree_nodes.h"
#include "plugin/query/testing/query_testing.h"
#include "plugin/query/what_clause.h"

namespace AppBackup {
namespace {

using query_testing::PathOf;
using testing::FakeItem;
using Names = std::vector<std::string>;
using SortRule = std::variant<SortByPath, std::vector<SortAttribute>>;

FakeItem Named(std::u16string name, std::list<FakeItem> children = {}) {
  return {.name = std::move(name), .children = std::move(children)};
}

// The sort is laid over the tree before the walk is made, because the walk takes children in the
// order the nodes give them. The root is left out.
Names WalkSorted(testing::FakeTreeStorage& tree, const SortClause& sort) {
  DataTree nodes(CreateRecursiveItemNode(tree.OpenReader(), CreatePathBuilder(u"")));
  nodes = ApplyPathSorting(std::move(nodes), sort);
  std::unique_ptr<ItemDataEnumerator> walk = CreateDepthFirstTraversal(nodes, false, {});
  Names paths;
  for (; walk->IsValid(); walk->MoveNext()) paths.push_back(PathOf(walk->GetValue()));
  return paths;
}

TEST(PathSorting, OrdersEveryLevelByCodeUnits) {
  // B is U+0042 and a is U+0061, so the capital comes first; a, ab and abc show a prefix going
  // before the longer name. z and y are stored reversed to prove that the second level is sorted
  // too.
  testing::FakeTreeStorage tree(Named(u"r", {Named(u"b"), Named(u"a", {Named(u"z"), Named(u"y")}),
                                             Named(u"B"), Named(u"ab"), Named(u"abc")}));
  EXPECT_EQ(WalkSorted(tree, SortRule(SortByPath{true})),
            (Names{"B", "a", "a/y", "a/z", "ab", "abc", "b"}));
  // Descending turns siblings round, not levels: a still comes before its children a/z and a/y.
  EXPECT_EQ(WalkSorted(tree, SortRule(SortByPath{false})),
            (Names{"b", "abc", "ab", "a", "a/z", "a/y", "B"}));
  // An attribute rule leaves the walk in storage order.
  EXPECT_EQ(WalkSorted(tree, SortRule(std::vector<SortAttribute>{{"Size", true}})),
            (Names{"b", "a", "a/z", "a/y", "B", "ab", "abc"}));
}

TEST(PathSorting, EmptyTreeStaysEmpty) {
  EXPECT_TRUE(CreatePathSortingDataNode(DataTree(), true).IsEmpty());
}

// Items with property "K" (or none) at rank 0 and "L" at rank 1.
std::unique_ptr<ItemDataEnumerator> Items(testing::FakeTreeStorage& tree) {
  std::vector<ItemNodeData> items;
  std::unique_ptr<ItemReaderEnumerator> children = tree.OpenReader()->GetChildren();
  for (; children->IsValid(); children->MoveNext()) {
    const ItemReaderPtr child = children->GetValue();
    items.push_back({child, CreatePathBuilder(child->GetUid().name)});
  }
  return std::make_unique<Detail::DataEnumeratorOverStlContainer<std::vector<ItemNodeData>>>(
      std::move(items));
}

FakeItem Keyed(std::u16string name, std::optional<PropertyValueType> k,
               std::optional<PropertyValueType> l = {}) {
  FakeItem item = Named(std::move(name));
  // Indexing creates rank 0 even when there is no K, so such an item has an empty property map
  // there rather than no rank at all.
  item.properties[0];
  if (k.has_value()) item.properties[0]["K"] = *k;
  if (l.has_value()) item.properties[1]["L"] = *l;
  return item;
}

Names SortedBy(testing::FakeTreeStorage& tree, std::vector<SortAttribute> attributes,
               const AttributeIdSet& ids = {}) {
  std::unique_ptr<ItemDataEnumerator> sorted =
      ApplyAttributeSorting(Items(tree), SortRule(std::move(attributes)), ids);
  Names paths;
  for (; sorted->IsValid(); sorted->MoveNext()) paths.push_back(PathOf(sorted->GetValue()));
  return paths;
}

TEST(AttributeSorting, AbsentValuesLastAscendingFirstDescending) {
  testing::FakeTreeStorage tree(
      Named(u"r", {Keyed(u"n", {}), Keyed(u"x", std::uint64_t{3}), Keyed(u"y", std::uint64_t{1}),
                   Keyed(u"z", std::uint64_t{2})}));
  EXPECT_EQ(SortedBy(tree, {{"K", true}}), (Names{"y", "z", "x", "n"}));
  EXPECT_EQ(SortedBy(tree, {{"K", false}}), (Names{"n", "x", "z", "y"}));
}

TEST(AttributeSorting, SecondKeyDecidesAmongEqualOrAbsentFirstKeys) {
  // K ascending gives u (0), then p and s (1 and "1"), then q and t, which have none. L descending
  // settles the ties: p has 9 against 2 for s, and q has 5 against 1 for t.
  testing::FakeTreeStorage tree(Named(
      u"r", {Keyed(u"p", std::uint64_t{1}, std::uint64_t{9}), Keyed(u"q", {}, std::uint64_t{5}),
             Keyed(u"s", std::u16string(u"1"), std::uint64_t{2}), Keyed(u"t", {}, std::uint64_t{1}),
             Keyed(u"u", std::uint64_t{0}, std::uint64_t{7})}));
  // 1 and "1" are equal as values of the first key.
  EXPECT_EQ(SortedBy(tree, {{"K", true}, {"L", false}}), (Names{"u", "p", "s", "q", "t"}));
}

// The mixed-kind order is not a strict weak order: a sort must stay in bounds (checked by the
// sanitizer build) and keep every item exactly once.
TEST(AttributeSorting, MixedKindsStayInBounds) {
  std::list<FakeItem> items;
  const std::vector<PropertyValueType> values = {
      std::uint64_t{9},       std::u16string(u"9"), std::uint64_t{10}, std::string("10"), true,
      std::u16string(u"abc"), PropertyBytes{1, 2},  std::uint64_t{0},  std::string("9a")};
  for (int i = 0; i < 200; ++i) {
    // The two letters encode i % 26 and i / 26, so all 200 names differ: 0 gives iAa, 199 gives
    // iRh. As 7 and 9 share no factor, the index runs 0, 7, 5, 3, 1, 8, 6, 4, 2 and uses each
    // value before repeating.
    items.push_back(Keyed(u"i" + std::u16string(1, char16_t(u'A' + i % 26)) +
                              std::u16string(1, char16_t(u'a' + i / 26)),
                          values[(i * 7) % values.size()]));
  }
  testing::FakeTreeStorage tree(Named(u"r", std::move(items)));
  Names sorted = SortedBy(tree, {{"K", true}});
  ASSERT_EQ(sorted.size(), 200u);
  // Sorting brings equal names together; 200 names without a repeat mean that no item was lost or
  // doubled.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

TEST(AttributeSorting, OtherRulesPassUnchanged) {
  testing::FakeTreeStorage tree(
      Named(u"r", {Keyed(u"b", std::uint64_t{2}), Keyed(u"a", std::uint64_t{1})}));
  std::unique_ptr<ItemDataEnumerator> items = Items(tree);
  ItemDataEnumerator* raw = items.get();
  // Getting the same address back shows that the enumerator itself was returned, not a new one
  // over its items.
  EXPECT_EQ(ApplyAttributeSorting(std::move(items), SortRule(SortByPath{}), {}).get(), raw);
  // An ascending sort by name or by K would have put a first; storage order keeps b there.
  std::unique_ptr<ItemDataEnumerator> none = ApplyAttributeSorting(Items(tree), {}, {});
  EXPECT_EQ(PathOf(none->GetValue()), "b");
}

}  // namespace
}  // namespace AppBackup
