#include "plugin/query/validate_query.h"

#include <cstddef>
#include <unordered_set>
#include <vector>

#include "plugin/foundation/errors/error_site.h"
#include "plugin/query/clause_processors.h"
#include "plugin/query/predicate_kind.h"
#include "plugin/query/query_errors.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x7A2D4E91C0B35F68;

void EnsurePredicateNodePtrIsNotEmpty(const PredicateNodePtr& node) {
  if (node == nullptr) {
    ThrowQueryError(TARVO_ERROR_SITE(kSiteConstant), kPredicateNodeNotInitializedErrorCode);
  }
}

// Between checks of the canceller: a predicate may hold millions of nodes. A small one is never
// stopped, so a cancelled session still fails where it reads, as before.
constexpr std::size_t kNodesPerCancelCheck = 4096;

// Depth first, left before right; both operand pointers of a node are checked before anything
// below it. A node with more than one holder may sit under several parents (And(n, n) nested k
// deep is 2^k paths over k nodes): it is walked once.
void ValidatePredicate(const Core::Optional<PredicateNodePtr>& predicate,
                       const SelfCanceller* canceller) {
  if (predicate.IsEmpty()) return;
  EnsurePredicateNodePtrIsNotEmpty(predicate.Get());
  std::vector<const PredicateNode*> pending{predicate.Get().get()};
  std::unordered_set<const PredicateNode*> shared_seen;
  const auto push_unseen = [&](const PredicateNodePtr& operand) {
    if (operand.use_count() > 1 && !shared_seen.insert(operand.get()).second) return;
    pending.push_back(operand.get());
  };
  for (std::size_t walked = 1; !pending.empty(); ++walked) {
    if (canceller != nullptr && walked % kNodesPerCancelCheck == 0) {
      canceller->CheckCancelled(TARVO_ERROR_SITE(kSiteConstant));
    }
    const PredicateNode* node = pending.back();
    pending.pop_back();
    const Detail::PredicateShape shape = Detail::GetPredicateShape(*node);
    if (shape.kind == Detail::PredicateKind::kLeaf) {
      if (shape.attribute_name->empty()) {
        ThrowQueryError(TARVO_ERROR_SITE(kSiteConstant), kPredicateAttributeEmptyErrorCode);
      }
      continue;
    }
    EnsurePredicateNodePtrIsNotEmpty(*shape.left);
    if (shape.right != nullptr) {
      EnsurePredicateNodePtrIsNotEmpty(*shape.right);
      push_unseen(*shape.right);
    }
    push_unseen(*shape.left);
  }
}

class SortValidator : public SortRuleProcessor {
 public:
  void Process(const SortByPath&) override {}
  void Process(const std::vector<SortAttribute>& rule) override {
    if (rule.empty()) {
      ThrowQueryError(TARVO_ERROR_SITE(kSiteConstant), kSortingAttributeGroupEmptyErrorCode);
    }
    for (const SortAttribute& attribute : rule) {
      if (attribute.Name.empty()) {
        ThrowQueryError(TARVO_ERROR_SITE(kSiteConstant), kSortingAttributeEmptyErrorCode);
      }
    }
  }
};

class AggregateValidator : public AggregateCommandProcessor {
 public:
  void Process(const CountAggregate&) override {}
  void Process(const SumAggregate& command) override {
    if (command.AttributeName.empty()) {
      ThrowQueryError(TARVO_ERROR_SITE(kSiteConstant), kAggregationAttributeEmptyErrorCode);
    }
  }
  void Process(const IsEmptyAggregate&) override {}
};

void ValidateWhatClause(const WhatClause& what) {
  if (what.Traversal > Descendants) {
    ThrowItemTraversalIncorrect(TARVO_ERROR_SITE(kSiteConstant), what.Traversal);
  }
}

void ValidateItemQuery(const ItemQuery& query, const SelfCanceller* canceller) {
  ValidateWhatClause(query.What);
  ValidatePredicate(query.Where, canceller);
  ValidatePredicate(query.TreeFilter, canceller);
  SortValidator sort_validator;
  VisitSortClause(query.Sort, sort_validator);
  AggregateValidator aggregate_validator;
  VisitAggregateClause(query.Aggregate, aggregate_validator);
  if (query.Parameters == nullptr) {
    ThrowQueryError(TARVO_ERROR_SITE(kSiteConstant), kQueryParametersNotInitializedErrorCode);
  }
}

}  // namespace

void ValidateItemSelection(const ItemSelection& selection, const SelfCanceller* canceller) {
  if (selection.Queries.empty()) {
    ThrowQueryError(TARVO_ERROR_SITE(kSiteConstant), kSubqueryMissingErrorCode);
  }
  for (const ItemQuery& query : selection.Queries) ValidateItemQuery(query, canceller);
}

}  // namespace AppBackup
