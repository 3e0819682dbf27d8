/*
 * Checks what ApplyWhatClause yields, in which order, at which depth and with which errors, over
 * small in-memory trees. A test describes its query as a WhatRun, Apply turns that into a
 * WhatClause with its parameters, and Run walks the result into lines such as "a/a1@2", or into
 * one error line. A table covers start path, traversal, depth, filter, bounding and ranks;
 * separate tests count GetChildren calls, inject a reader failure and look at the properties of
 * yielded items.
 */
#include "plugin/query/what_clause.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/query/query_errors.h"
#include "plugin/query/testing/query_testing.h"
#include "plugin/values/predicate_factory.h"

namespace AppBackup {
namespace {

using query_testing::Lines;
using query_testing::Sized;
using testing::FakeItem;
using Ranks = Core::Optional<std::set<std::uint32_t>>;
using Lines_ = std::vector<std::string>;

// root (Size 0)
//   a (1)  -> a1 (2), a2 (30, rank 2) -> a2x (4)
//   b (5, a reference) -> b1 (6)
//   c (70)
// Every item has rank 1 but a2.
FakeItem SampleTree() {
  // a2 is the one item given a rank here, so that a query for rank 1 has something to hide; its
  // child a2x gets rank 1 below and can vanish only along with its parent.
  FakeItem a2 = Sized(u"a2", 30, {Sized(u"a2x", 4)});
  a2.rank = 2;
  FakeItem b = Sized(u"b", 5, {Sized(u"b1", 6)});
  b.properties[kItemLayerRank][kIsReferenceProperty] = true;
  FakeItem root =
      Sized(u"root", 0,
            {Sized(u"a", 1, {Sized(u"a1", 2), std::move(a2)}), std::move(b), Sized(u"c", 70)});
  // Ranks already set are kept: a2 stays at 2 while a2x, still at 0, becomes 1.
  std::function<void(FakeItem&)> rank1 = [&](FakeItem& item) {
    if (item.rank == 0) item.rank = 1;
    for (FakeItem& child : item.children) rank1(child);
  };
  rank1(root);
  return root;
}

// One query, filled by position in the table, so the order of the fields matters: {Descendants,
// u"b", {}, {}, true} leaves depth and filter unset and sets `bound`. Left at its defaults it asks
// for the whole tree from the root with no limit.
struct WhatRun {
  std::uint32_t traversal = SelfAndDescendants;
  std::u16string start{};
  Core::Optional<std::uint32_t> depth{};
  Core::Optional<PredicateNodePtr> tree_filter{};
  bool bound = false;
  Ranks ranks{};
};

class WhatClauseTest : public ::testing::Test {
 protected:
  std::unique_ptr<ItemDataEnumerator> Apply(const WhatRun& run, const ItemReaderPtr& root) {
    WhatClause what;
    what.Traversal = run.traversal;
    what.StartPath = run.start;
    what.BoundByReference = run.bound;
    auto parameters = std::make_shared<PropertyMap>();
    if (run.depth.HasValue()) {
      (*parameters)[kTopDownVisitingDepthOption] = std::uint64_t{run.depth.Get()};
    }
    return ApplyWhatClause(finder_, root, what, run.ranks, {}, {}, run.tree_filter, parameters);
  }
  // The lines, or "err:<code>" alone.
  Lines_ Run(const WhatRun& run) {
    // Building and walking share the try block because a lazy result may fail in either. Lines
    // gathered before a failure are lost, so tests that need them walk the result themselves.
    try {
      std::unique_ptr<ItemDataEnumerator> results = Apply(run, root_);
      return Lines(*results);
    } catch (const Common::Error& error) {
      return {"err:" + std::to_string(error.GetCode())};
    }
  }

  // Members are initialised in this order: the storage has to exist before root_ is opened from
  // it.
  testing::FakeTreeStorage tree_{SampleTree()};
  ItemReaderPtr root_ = tree_.OpenReader();
  ItemByUidFinder finder_;
};

// The full walk in depth-first order, each path with its depth counted from the root. The root
// itself is missing: a walk started at the empty path steps over it, so the first line has depth
// 1.
const Lines_ kAll = {"a@1", "a/a1@2", "a/a2@2", "a/a2/a2x@3", "b@1", "b/b1@2", "c@1"};

TEST_F(WhatClauseTest, TraversalsByStartDepthFilterAndBounding) {
  // Drops a2 (30) and c (70). a2x has size 4 and would pass, but goes with its parent.
  const PredicateNodePtr small = CreateAttributeLessPredicate("Size", 25);
  // Only the root (Size 0) fails this one, which separates traversals that need the start item to
  // pass from those that merely go through it: SelfAndDescendants gives nothing, Descendants and
  // Children still list, Self throws.
  const PredicateNodePtr positive = CreateAttributeGreaterPredicate("Size", 0);
  const std::string empty_tree = "err:" + std::to_string(kDataTreeEmptyErrorCode);
  struct Case {
    const char* label;
    WhatRun run;
    Lines_ expected;
  };
  // Depths count from the start item, while the limit counts yielded levels. From "a" with limit
  // 1, SelfAndDescendants gives only a@0, and Descendants gives a1 and a2 at depth 1. Children and
  // Self report no depth, shown as "-". Ranks apply to a named start item and to what lies below
  // it, but a walk from the root ignores them: rank {2} from the root still gives kAll.
  const std::vector<Case> cases = {
      {"self and descendants from the root", {SelfAndDescendants}, kAll},
      {"descendants from the root", {Descendants}, kAll},
      {"self and descendants from a",
       {SelfAndDescendants, u"a"},
       {"a@0", "a/a1@1", "a/a2@1", "a/a2/a2x@2"}},
      {"descendants from a", {Descendants, u"a"}, {"a/a1@1", "a/a2@1", "a/a2/a2x@2"}},
      {"children of the root", {Children}, {"a@-", "b@-", "c@-"}},
      {"children of a", {Children, u"a"}, {"a/a1@-", "a/a2@-"}},
      {"self of the root", {Self}, {"@-"}},
      {"self of a", {Self, u"a"}, {"a@-"}},
      {"depth 0 yields nothing", {SelfAndDescendants, u"a", 0u}, {}},
      {"depth 0 from the root", {Descendants, u"", 0u}, {}},
      {"depth 1 with the start item", {SelfAndDescendants, u"a", 1u}, {"a@0"}},
      {"depth 1 without it", {Descendants, u"a", 1u}, {"a/a1@1", "a/a2@1"}},
      {"depth 1 from the root", {SelfAndDescendants, u"", 1u}, {"a@1", "b@1", "c@1"}},
      {"depth 2 with the start item", {SelfAndDescendants, u"a", 2u}, {"a@0", "a/a1@1", "a/a2@1"}},
      {"largest depth is no limit", {Descendants, u"", 0xFFFFFFFFu}, kAll},
      {"tree filter drops a subtree",
       {SelfAndDescendants, u"", {}, small},
       {"a@1", "a/a1@2", "b@1", "b/b1@2"}},
      {"tree filter from a", {SelfAndDescendants, u"a", {}, small}, {"a@0", "a/a1@1"}},
      {"root failing the filter empties self and descendants",
       {SelfAndDescendants, u"", {}, positive},
       {}},
      {"root failing the filter: descendants still walk", {Descendants, u"", {}, positive}, kAll},
      {"root failing the filter: children still listed",
       {Children, u"", {}, positive},
       {"a@-", "b@-", "c@-"}},
      {"root failing the filter: self", {Self, u"", {}, positive}, {empty_tree}},
      {"bounded walk stops below the reference",
       {SelfAndDescendants, u"", {}, {}, true},
       {"a@1", "a/a1@2", "a/a2@2", "a/a2/a2x@3", "b@1", "c@1"}},
      {"bounded reference start item is yielded alone",
       {SelfAndDescendants, u"b", {}, {}, true},
       {"b@0"}},
      {"bounded descendants of a reference start item",
       {Descendants, u"b", {}, {}, true},
       {"b/b1@1"}},
      {"bounded children of a reference start item", {Children, u"b", {}, {}, true}, {"b/b1@-"}},
      {"ranks hide a rank-2 child and its subtree",
       {SelfAndDescendants, u"a", {}, {}, false, std::set<std::uint32_t>{1}},
       {"a@0", "a/a1@1"}},
      {"unselected start rank",
       {SelfAndDescendants, u"a", {}, {}, false, std::set<std::uint32_t>{2}},
       {}},
      {"empty rank set admits all",
       {Descendants, u"a", {}, {}, false, std::set<std::uint32_t>{}},
       {"a/a1@1", "a/a2@1", "a/a2/a2x@2"}},
      {"ranks are not applied to the root",
       {Descendants, u"", {}, {}, false, std::set<std::uint32_t>{2}},
       kAll},
      {"no item at the start path", {SelfAndDescendants, u"a/zz"}, {}},
      {"traversal 4", {4}, {"err:" + std::to_string(kItemTraversalIncorrectErrorCode)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Run(c.run), c.expected);
  }
}

TEST_F(WhatClauseTest, NullRootGivesNothing) { EXPECT_FALSE(Apply({}, nullptr)->IsValid()); }

TEST_F(WhatClauseTest, FinishedResultRefusesUse) {
  for (const std::uint32_t traversal : {SelfAndDescendants, Self}) {
    // a1 is a leaf, so both traversals hold one item and a single step finishes them.
    std::unique_ptr<ItemDataEnumerator> results = Apply({traversal, u"a/a1"}, root_);
    results->MoveNext();
    ASSERT_FALSE(results->IsValid());
    EXPECT_EQ(error_testing::ThrownCode([&] { results->GetValue(); }), 0x15D000Au);
    EXPECT_EQ(error_testing::ThrownCode([&] { results->MoveNext(); }), 0x15D000Au);
  }
}

// Only what the consumer pulls is read, and levels beyond the depth limit never are.
TEST_F(WhatClauseTest, ReadsLazily) {
  std::unique_ptr<ItemDataEnumerator> results = Apply({Descendants, u"", 1u}, root_);
  // Building has listed the root's children, as the root is stepped over; the walk to the end adds
  // no call because the limit is one level.
  EXPECT_EQ(tree_.Calls("GetChildren"), 1);
  EXPECT_EQ(Lines(*results), (Lines_{"a@1", "b@1", "c@1"}));
  EXPECT_EQ(tree_.Calls("GetChildren"), 1);

  results = Apply({SelfAndDescendants, u""}, root_);
  const int listed = tree_.Calls("GetChildren");
  results->GetValue();  // a
  results->MoveNext();  // a1: a's children are listed, nothing deeper
  EXPECT_EQ(tree_.Calls("GetChildren") - listed, 1);
}

TEST_F(WhatClauseTest, ReaderFailureReachesThePullThatMetIt) {
  auto faulty = std::make_shared<query_testing::FaultyReader>(root_, u"a2");
  // The failure is tied to a2 and meets the walk only when it goes below that item: a, a1 and a2
  // come out first, and building the result does not throw.
  std::unique_ptr<ItemDataEnumerator> results = Apply({Descendants}, faulty);
  Lines_ seen;
  const std::uint32_t code = error_testing::ThrownCode([&] {
    for (; results->IsValid(); results->MoveNext()) {
      seen.push_back(query_testing::PathOf(results->GetValue()));
    }
  });
  EXPECT_EQ(code, query_testing::kInjectedErrorCode);
  EXPECT_EQ(seen, (Lines_{"a", "a/a1", "a/a2"}));
}

TEST_F(WhatClauseTest, HiddenPropertyNames) {
  WhatClause what;
  what.StartPath = std::u16string(u"a");
  what.Traversal = Self;
  what.PropertyNames = std::set<std::string>{"Size", "Absent"};
  std::unique_ptr<ItemDataEnumerator> results =
      ApplyWhatClause(finder_, root_, what, {}, {}, {}, {}, std::make_shared<PropertyMap>());
  const ItemNodeData item = results->GetValue();
  EXPECT_TRUE(query_testing::PropertiesAt(item, 0).empty());
  // Rank 0 still counts as having attributes although its only property is hidden, and the child
  // found through the same reader shows its own Size: hiding stops at the yielded item.
  EXPECT_TRUE(item.Reader->HasAttributes(0));
  const ItemReaderPtr child = item.Reader->FindChild({u"a1"});
  EXPECT_EQ(query_testing::PropertiesAt({child, item.Path}, 0).count("Size"), 1u);
  // The storage's item keeps the property.
  EXPECT_EQ(query_testing::PropertiesAt({root_->FindChild({u"a"}), item.Path}, 0).count("Size"),
            1u);
}

// l has an actual uid, m and n below it inherit it extended by their names, k has its own, and its
// child j extends k's; the sibling s has none.
FakeItem LinkTree(std::u16string odd_child = u"n") {
  FakeItem l{.name = u"l"};
  SetActualUid({u"real/x", 7, 9}, l.properties[kItemLayerRank]);
  l.properties[kItemLayerRank][kIsReferenceProperty] = true;
  FakeItem k{.name = u"k"};
  SetActualUid({u"other", 3, 4}, k.properties[kItemLayerRank]);
  k.children.push_back({.name = u"j"});
  // Below l the inherited name grows by one part per level: m becomes real/x/m and its child
  // real/x/m/n, with type 7 and time 9 kept. An empty odd_child gives no part to add.
  l.children.push_back({.name = u"m", .children = {{.name = std::move(odd_child)}}});
  l.children.push_back(std::move(k));
  return {.name = u"root", .children = {std::move(l), {.name = u"s"}}};
}

// "path=actual name/type/time" for each result, or "path=-".
Lines_ ActualUids(ItemDataEnumerator& results) {
  Lines_ lines;
  for (; results.IsValid(); results.MoveNext()) {
    const ItemNodeData item = results.GetValue();
    const PropertyMap properties = query_testing::PropertiesAt(item, kItemLayerRank);
    const Core::Optional<ItemUid> actual = FindActualUid(properties);
    std::string line = query_testing::PathOf(item) + "=";
    line += actual.IsEmpty() ? "-"
                             : testing::Narrow(actual.Get().name) + "/" +
                                   std::to_string(actual.Get().item_type) + "/" +
                                   std::to_string(actual.Get().backup_time);
    lines.push_back(line);
  }
  return lines;
}

TEST_F(WhatClauseTest, ActualUidsPropagate) {
  testing::FakeTreeStorage links(LinkTree());
  std::unique_ptr<ItemDataEnumerator> results = Apply({Descendants}, links.OpenReader());
  EXPECT_EQ(ActualUids(*results),
            (Lines_{"l=real/x/7/9", "l/m=real/x/m/7/9", "l/m/n=real/x/m/n/7/9", "l/k=other/3/4",
                    "l/k/j=other/j/3/4", "s=-"}));
  // Other entries of the item layer stay.
  results = Apply({Self, u"l"}, links.OpenReader());
  EXPECT_EQ(
      query_testing::PropertiesAt(results->GetValue(), kItemLayerRank).count(kIsReferenceProperty),
      1u);
}

TEST_F(WhatClauseTest, EmptyChildNameBelowALinkFailsAtThatChild) {
  testing::FakeTreeStorage links(LinkTree(u""));
  std::unique_ptr<ItemDataEnumerator> results = Apply({Descendants}, links.OpenReader());
  Lines_ seen;
  const std::uint32_t code = error_testing::ThrownCode([&] {
    for (; results->IsValid(); results->MoveNext()) {
      seen.push_back(query_testing::PathOf(results->GetValue()));
    }
  });
  // l/k is not reached: the walk ends at the nameless child of m, after m itself was yielded.
  EXPECT_EQ(code, kPathBuilderEmptyChildError);
  EXPECT_EQ(seen, (Lines_{"l", "l/m"}));
}

}  // namespace
}  // namespace AppBackup
