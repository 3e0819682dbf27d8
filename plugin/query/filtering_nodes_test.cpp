/*
 * Checks the filters on small fake trees, both by the paths that survive and by the number of
 * storage calls. The fixture builds one tree of sized items, and Filtered wraps it with the root
 * exempt from the test. Call counts are compared as differences, since earlier steps of a test
 * also reach the storage. The last test covers ApplyRankFilter, which works on readers instead of
 * nodes.
 */
#include "plugin/query/filtering_nodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/items/container_enumerators.h"
#include "plugin/query/item_tree_nodes.h"
#include "plugin/query/query_item_readers.h"
#include "plugin/query/testing/query_testing.h"
#include "plugin/values/predicate_factory.h"

namespace AppBackup {
namespace {

using query_testing::PathOf;
using query_testing::Sized;
using testing::FakeItem;
using Names = std::vector<std::string>;

// Runs the enumerator to its end, so a test that needs the same children afterwards has to call
// GetChildren again.
Names Paths(ItemNodeEnumerator& children) {
  Names names;
  for (; children.IsValid(); children.MoveNext())
    names.push_back(PathOf(children.GetValue()->GetData()));
  return names;
}

class FilteringNodesTest : public ::testing::Test {
 protected:
  DataTree Filtered(PredicateNodePtr predicate, AttributeIdSet ids = {}) {
    DataTree tree(CreateRecursiveItemNode(tree_.OpenReader(), CreatePathBuilder(u"")));
    // The root has size 0 and would fail a predicate such as Size greater than 2, leaving an empty
    // tree; excluding it lets the tests look at the children alone.
    return AddFilteringNode(std::move(tree), predicate, ids, true);
  }

  // Sizes: a is 1 with a1 of 9 below it, b is 7 with b1 of 2 below it, and c is 3.
  testing::FakeTreeStorage tree_{Sized(
      u"root", 0,
      {Sized(u"a", 1, {Sized(u"a1", 9)}), Sized(u"b", 7, {Sized(u"b1", 2)}), Sized(u"c", 3)})};
};

TEST_F(FilteringNodesTest, FailingChildHidesItsSubtree) {
  DataTree tree = Filtered(CreateAttributeLessPredicate("Size", 5));
  std::unique_ptr<ItemNodeEnumerator> children = tree.GetRoot()->GetChildren();
  // With the limit at 5, a (1) and c (3) pass. b (7) fails and takes b1 along, although b1's own
  // size of 2 would pass.
  EXPECT_EQ(Paths(*children), (Names{"a", "c"}));
  const int listed = tree_.Calls("GetChildren");
  children = tree.GetRoot()->GetChildren();
  EXPECT_EQ(Paths(*children->GetValue()->GetChildren()), Names{});  // a1 (9) fails
  // The two calls are the root's and a's, both made after the count was taken.
  EXPECT_EQ(tree_.Calls("GetChildren") - listed, 2);                // never b's children
}

TEST_F(FilteringNodesTest, ChildrenOutliveTheirNodeAndWrapAnew) {
  std::unique_ptr<ItemNodeEnumerator> children =
      Filtered(CreateAttributeGreaterPredicate("Size", 2)).GetRoot()->GetChildren();
  // The tree and its root are gone; the enumerator still filters.
  ASSERT_TRUE(children->IsValid());
  const ItemNodePtr first = children->GetValue();
  EXPECT_NE(first, children->GetValue());
  EXPECT_EQ(PathOf(first->GetData()), "b");
  // b passes with 7, but its only child b1 has exactly 2, which is not greater than 2.
  EXPECT_EQ(Paths(*first->GetChildren()), Names{});
  // Reading the first value did not advance the enumerator, so b is listed again here.
  EXPECT_EQ(Paths(*children), (Names{"b", "c"}));
}

TEST_F(FilteringNodesTest, NoChildPassing) {
  EXPECT_FALSE(
      Filtered(CreateAttributeGreaterPredicate("Size", 100)).GetRoot()->GetChildren()->IsValid());
  // An empty set of attribute ids shows the predicate an empty map.
  const PredicateNodePtr no_size =
      CreateNotPredicate(std::make_shared<AttributeExistsPredicateNode>("Size"));
  // Each child has a Size, yet the predicate that denies it passes for all three. The default ids
  // of Filtered are an absent set, which does show Size; an empty set selects nothing.
  EXPECT_EQ(Paths(*Filtered(no_size, std::set<std::uint32_t>{}).GetRoot()->GetChildren()),
            (Names{"a", "b", "c"}));
}

TEST(DataFilter, LowerAttributeIdWinsWhateverTheSetOrder) {
  FakeItem item{.name = u"i"};
  item.properties[5]["Name"] = std::u16string(u"five");
  item.properties[1]["Name"] = std::u16string(u"one");
  testing::FakeTreeStorage tree(item);
  // std::set orders the ids as 1, 5 whatever the order written. If id 5 won the merge, Name would
  // be "five" and the match would fail.
  const DataFilter filter{CreateAttributeEqualsPredicate("Name", std::u16string(u"one")),
                          std::set<std::uint32_t>{5, 1}};
  EXPECT_TRUE(filter.Matches({tree.OpenReader(), CreatePathBuilder(u"")}));
}

TEST_F(FilteringNodesTest, WhereThatNothingPassesReadsEverythingUpFront) {
  std::vector<ItemNodeData> items;
  for (const char16_t* name : {u"a", u"b", u"c"}) {
    items.push_back({tree_.OpenReader()->FindChild({name}), CreatePathBuilder(name)});
  }
  // Taken after the items are looked up, so only the reads made by the filter count.
  const int reads = tree_.Calls("ReadProperties");
  std::unique_ptr<ItemDataEnumerator> results = ApplyWhereClause(
      std::make_unique<Detail::DataEnumeratorOverStlContainer<std::vector<ItemNodeData>>>(items),
      CreateAttributeGreaterPredicate("Size", 100), {});
  EXPECT_FALSE(results->IsValid());
  // Sizes 1, 7 and 3 all fail against 100, so the search for a first accepted item reads each of
  // the three once.
  EXPECT_EQ(tree_.Calls("ReadProperties") - reads, 3);
}

TEST(RankFilter, HidesOtherRanksBelowTheStart) {
  FakeItem root{.name = u"root", .rank = 1};
  root.children.push_back({.name = u"one", .rank = 1});
  FakeItem two{.name = u"two", .rank = 2};
  two.children.push_back({.name = u"deep", .rank = 1});
  root.children.push_back(two);
  root.properties[3]["Kept"] = true;
  testing::FakeTreeStorage tree(root);

  ItemReaderPtr reader = tree.OpenReader();
  // The reader is passed by reference and may be replaced or cleared by the call, so it has to be
  // a named variable.
  ASSERT_TRUE(ApplyRankFilter(reader, std::set<std::uint32_t>{1}));
  EXPECT_EQ(reader->FindChild({u"two"}), nullptr);
  EXPECT_NE(reader->FindChild({u"one"}), nullptr);
  std::unique_ptr<ItemReaderEnumerator> children = reader->GetChildren();
  ASSERT_TRUE(children->IsValid());
  EXPECT_EQ(children->GetValue()->GetUid().name, u"one");
  children->MoveNext();
  EXPECT_FALSE(children->IsValid());
  // The filter's ranks choose items, not their property layers: layer 3 stays readable although
  // only rank 1 is admitted.
  EXPECT_EQ(query_testing::PropertiesAt({reader, nullptr}, 3).count("Kept"), 1u);

  ItemReaderPtr same = tree.OpenReader();
  const ItemReader* before = same.get();
  // An empty rank set restricts nothing and leaves the very same reader in place.
  EXPECT_TRUE(ApplyRankFilter(same, std::set<std::uint32_t>{}));
  EXPECT_EQ(same.get(), before);
  // The start item's own rank, 1, is not in the set, so the call returns false and clears the
  // reader.
  EXPECT_FALSE(ApplyRankFilter(same, std::set<std::uint32_t>{7}));
  EXPECT_EQ(same, nullptr);
}

}  // namespace
}  // namespace AppBackup
