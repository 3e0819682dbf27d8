#include "plugin/query/validate_query.h"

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

// Depth first, left before right; both operand pointers of a node are checked before anything
// below it.
void ValidatePredicate(const Core::Optional<PredicateNodePtr>& predicate) {
  if (predicate.IsEmpty()) return;
  EnsurePredicateNodePtrIsNotEmpty(predicate.Get());
  std::vector<const PredicateNode*> pending{predicate.Get().get()};
  while (!pending.empty()) {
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
      pending.push_back(shape.right->get());
    }
    pending.push_back(shape.left->get());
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

void ValidateItemQuery(const ItemQuery& query) {
  ValidateWhatClause(query.What);
  ValidatePredicate(query.Where);
  ValidatePredicate(query.TreeFilter);
  SortValidator sort_validator;
  VisitSortClause(query.Sort, sort_validator);
  AggregateValidator aggregate_validator;
  VisitAggregateClause(query.Aggregate, aggregate_validator);
  if (query.Parameters == nullptr) {
    ThrowQueryError(TARVO_ERROR_SITE(kSiteConstant), kQueryParametersNotInitializedErrorCode);
  }
}

}  // namespace

void ValidateItemSelection(const ItemSelection& selection) {
  if (selection.Queries.empty()) {
    ThrowQueryError(TARVO_ERROR_SITE(kSiteConstant), kSubqueryMissingErrorCode);
  }
  for (const ItemQuery& query : selection.Queries) ValidateItemQuery(query);
}

}  // namespace AppBackup
