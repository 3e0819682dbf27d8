// Visitors of the SORT and aggregate clauses: a clause calls the operation of the alternative it
// holds; an absent clause calls nothing.
#pragma once

#include <vector>

#include "plugin/values/item_query.h"

namespace AppBackup {

class SortRuleProcessor {
 public:
  virtual void Process(const SortByPath& rule) = 0;
  virtual void Process(const std::vector<SortAttribute>& rule) = 0;
  virtual ~SortRuleProcessor() = default;
};

class AggregateCommandProcessor {
 public:
  virtual void Process(const CountAggregate& command) = 0;
  virtual void Process(const SumAggregate& command) = 0;
  virtual void Process(const IsEmptyAggregate& command) = 0;
  virtual ~AggregateCommandProcessor() = default;
};

void VisitSortClause(const SortClause& clause, SortRuleProcessor& processor);
void VisitAggregateClause(const AggregateClause& clause, AggregateCommandProcessor& processor);

}  // namespace AppBackup
