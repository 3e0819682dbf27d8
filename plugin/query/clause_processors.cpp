/*
 * Bridges the variant inside a query clause to a processor's virtual functions: the lambda is
 * instantiated for each alternative, and overload resolution picks the Process that takes it.
 */
#include "plugin/query/clause_processors.h"

#include <variant>

namespace AppBackup {

void VisitSortClause(const SortClause& clause, SortRuleProcessor& processor) {
  if (clause.IsEmpty()) return;
  std::visit([&processor](const auto& rule) { processor.Process(rule); }, clause.Get());
}

void VisitAggregateClause(const AggregateClause& clause, AggregateCommandProcessor& processor) {
  if (clause.IsEmpty()) return;
  std::visit([&processor](const auto& command) { processor.Process(command); }, clause.Get());
}

}  // namespace AppBackup
