/*
 * Checks which error a bad selection gives and, where several rules are broken at once, which one
 * is reported first. A table of small selections covers the rules and their order, with code 0
 * standing for a selection that passes. Separate tests build predicates that are very deep or
 * heavily shared, to show that validation ends without exhausting the stack, and count the checks
 * of a canceller to show that a long walk can be stopped.
 */
#include "plugin/query/validate_query.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/query/query_errors.h"
#include "plugin/query/testing/query_testing.h"
#include "plugin/values/predicate_factory.h"

namespace AppBackup {
namespace {

using query_testing::Exists;

using SortRule = std::variant<SortByPath, std::vector<SortAttribute>>;
using AggregateRule = std::variant<CountAggregate, SumAggregate, IsEmptyAggregate>;

ItemSelection Of(std::vector<ItemQuery> queries) {
  ItemSelection selection;
  selection.Queries = std::move(queries);
  return selection;
}

// A null argument still makes the Where clause present, holding a null pointer. That is an error
// to the validator, unlike a query with no Where at all.
ItemQuery WithWhere(PredicateNodePtr where) {
  ItemQuery query;
  query.Where = std::move(where);
  return query;
}

struct ValidationCase {
  const char* label;
  std::function<ItemSelection()> make;
  std::uint32_t code;  // 0: valid
  // When null, just the code is compared.
  const char16_t* text = nullptr;
};

const std::vector<ValidationCase>& Cases() {
  static const std::vector<ValidationCase> cases = {
      {"no subqueries", [] { return Of({}); }, kSubqueryMissingErrorCode,
       u"At least one subquery should be specified in the full item query."},
      {"default subquery", [] { return Of({ItemQuery{}}); }, 0},
      {"traversal 3 passes",
       [] {
         // The validator rejects values above Descendants, so 3 and 4 test the two sides of that
         // limit.
         ItemQuery query;
         query.What.Traversal = 3;
         return Of({query});
       },
       0},
      {"traversal 4",
       [] {
         ItemQuery query;
         query.What.Traversal = 4;
         return Of({query});
       },
       kItemTraversalIncorrectErrorCode,
       u"The specified item traversal '4' is incorrect in the WHAT clause."},
      {"first subquery checked whole before the second",
       [] {
         // Null parameters break the last rule checked in a subquery and traversal 9 breaks the
         // first. Checking rule by rule across all subqueries would report the traversal instead.
         ItemQuery first;
         first.Parameters = nullptr;
         ItemQuery second;
         second.What.Traversal = 9;
         return Of({first, second});
       },
       kQueryParametersNotInitializedErrorCode,
       u"Additional parameters of the query should be initialized."},
      {"empty predicate name before empty sort group before null parameters",
       [] {
         // Three rules are broken at once; the predicate is reported because it is walked before
         // the sort clause and the parameters are looked at.
         ItemQuery query = WithWhere(Exists(""));
         query.Sort.Emplace(std::vector<SortAttribute>{});
         query.Parameters = nullptr;
         return Of({query});
       },
       kPredicateAttributeEmptyErrorCode, u"A predicate attribute in the filter cannot be empty."},
      {"empty sort group before null parameters",
       [] {
         ItemQuery query;
         query.Sort.Emplace(std::vector<SortAttribute>{});
         query.Parameters = nullptr;
         return Of({query});
       },
       kSortingAttributeGroupEmptyErrorCode, u"A group of sorting attributes cannot be empty."},
      {"right operand null before an empty name deep in the left",
       [] { return Of({WithWhere(CreateAndPredicate(CreateNotPredicate(Exists("")), nullptr))}); },
       kPredicateNodeNotInitializedErrorCode, u"A predicate node reference should be initialized."},
      {"empty name deep in the left once every operand is set",
       [] {
         // No operand is null here, so the walk goes down through Or, And and Not to the unnamed
         // leaf. In the case above, the null right operand is found before anything under the left
         // is visited.
         return Of({WithWhere(CreateOrPredicate(
             CreateAndPredicate(Exists("a"), CreateNotPredicate(Exists(""))), Exists("b")))});
       },
       kPredicateAttributeEmptyErrorCode},
      {"null Not operand", [] { return Of({WithWhere(CreateNotPredicate(nullptr))}); },
       kPredicateNodeNotInitializedErrorCode},
      {"present where with a null root", [] { return Of({WithWhere(nullptr)}); },
       kPredicateNodeNotInitializedErrorCode},
      {"tree filter checked after where",
       [] {
         ItemQuery query = WithWhere(Exists("ok"));
         // This sets the filter to a null pointer, which differs from leaving it out. The valid
         // Where lets validation get this far.
         query.TreeFilter = PredicateNodePtr();
         return Of({query});
       },
       kPredicateNodeNotInitializedErrorCode},
      {"sort by path passes whatever its direction",
       [] {
         ItemQuery query;
         query.Sort.Emplace(SortByPath{false});
         return Of({query});
       },
       0},
      {"one unnamed sort attribute",
       [] {
         ItemQuery query;
         // The first attribute is valid, so the loop has to go past it to find the empty name.
         query.Sort.Emplace(std::vector<SortAttribute>{{"Size", true}, {"", false}});
         return Of({query});
       },
       kSortingAttributeEmptyErrorCode, u"A sorting attribute cannot be empty."},
      {"sum without a name",
       [] {
         ItemQuery query;
         query.Aggregate.Emplace(SumAggregate{});
         return Of({query});
       },
       kAggregationAttributeEmptyErrorCode, u"An aggregation attribute cannot be empty."},
      {"count and is-empty pass",
       [] {
         ItemQuery count;
         count.Aggregate.Emplace(CountAggregate{});
         ItemQuery empty;
         empty.Aggregate.Emplace(IsEmptyAggregate{});
         return Of({count, empty});
       },
       0},
  };
  return cases;
}

TEST(ValidateItemSelection, RulesInOrder) {
  for (const ValidationCase& c : Cases()) {
    SCOPED_TRACE(c.label);
    const ItemSelection selection = c.make();
    const Common::Error error =
        error_testing::Thrown([&selection] { ValidateItemSelection(selection); });
    EXPECT_EQ(error.GetCode(), c.code);
    if (c.text != nullptr) {
      EXPECT_EQ(error.GetText(), c.text);
    }
  }
}

// A client may nest operators deeper than the call stack holds.
TEST(ValidateItemSelection, DeepPredicateDoesNotOverflowTheStack) {
  PredicateNodePtr deep = Exists("a");
  for (int i = 0; i < 200000; ++i) deep = CreateNotPredicate(deep);
  ItemSelection selection = Of({WithWhere(deep)});
  EXPECT_EQ(error_testing::ThrownCode([&] { ValidateItemSelection(selection); }), 0u);
}

// Sharing nodes lets a small query name an exponential number of paths; the old walk never ended.
TEST(ValidateItemSelection, SharedNodesAreWalkedOnce) {
  constexpr int kLevels = 40;
  // Forty levels give 2^40 paths over 41 nodes, so a walk that followed each path would in
  // practice not finish. Both operands are the same pointer: the right one is queued and recorded,
  // and the left one is then skipped.
  EXPECT_EQ(
      error_testing::ThrownCode([&] {
        ValidateItemSelection(
            Of({WithWhere(query_testing::SharedChain(kLevels, Exists("a"), CreateAndPredicate))}));
      }),
      0u);
  EXPECT_EQ(error_testing::ThrownCode([&] {
              ValidateItemSelection(Of(
                  {WithWhere(query_testing::SharedChain(kLevels, Exists(""), CreateOrPredicate))}));
            }),
            kPredicateAttributeEmptyErrorCode)
      << "a shared node is still checked";
}

// Cancelled from the `cancel_at`-th check on.
class CancelAtCheck final : public SelfCanceller {
 public:
  explicit CancelAtCheck(int cancel_at) : cancel_at_(cancel_at) {}
  // Each call counts as one check, so cancel_at 1 cancels at the first. The counter is mutable
  // because the interface makes this method const, and CheckCancelled goes through here so that
  // its calls count too.
  bool IsCancelled() const override { return ++checks_ >= cancel_at_; }
  void CheckCancelled(const Common::LineTag& site) const override {
    if (IsCancelled()) throw InitError(site, kCanceledErrorCode);
  }
  CancelRegistration RegisterCallback(std::weak_ptr<CancelCallback>) override { return {}; }
  int Checks() const { return checks_; }

 private:
  const int cancel_at_;
  mutable int checks_ = 0;
};

TEST(ValidateItemSelection, ACancelStopsTheWalk) {
  PredicateNodePtr deep = Exists("a");
  for (int i = 0; i < 100000; ++i) deep = CreateNotPredicate(deep);
  // Each predicate has 100001 nodes, and a check falls on every 4096th, which makes 24 checks per
  // walk. Nodes seen in the first subquery are not remembered for the second, so it is walked
  // again: check 30 is its sixth, and 48 in all never reach 1000000.
  const ItemSelection selection = Of({WithWhere(deep), WithWhere(deep)});
  const struct {
    int cancel_at;
    std::uint32_t code;
  } cases[] = {
      {1, kCanceledErrorCode}, {30, kCanceledErrorCode}, {1000000, 0}};  // 30: in the second
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cancel_at);
    CancelAtCheck canceller(c.cancel_at);
    EXPECT_EQ(error_testing::ThrownCode([&] { ValidateItemSelection(selection, &canceller); }),
              c.code);
    // A validator that ignored the canceller would also return code 0, so this case must count the
    // checks as well.
    if (c.code == 0) {
      EXPECT_GT(canceller.Checks(), 4) << "checked along the walk";
    }
  }
}

}  // namespace
}  // namespace AppBackup
