// Building predicate trees. Each factory makes one new node (the range factory a small tree) from
// copies of its arguments; operands are shared, so the caller keeps its own references. Nothing is
// checked here: a null operand or an empty name is stored as given and refused when the tree is
// validated before a query runs.
//
//   auto session = CreateAndPredicate(CreateAttributeEqualsPredicate("ItemType", item_type),
//                                     CreateAttributeEqualsPredicate("BackupId", backup_id));
#pragma once

#include <cstdint>
#include <string>

#include "plugin/values/predicate_node.h"

namespace AppBackup {

PredicateNodePtr CreateAndPredicate(PredicateNodePtr left, PredicateNodePtr right);
PredicateNodePtr CreateOrPredicate(PredicateNodePtr left, PredicateNodePtr right);
PredicateNodePtr CreateNotPredicate(PredicateNodePtr operand);
PredicateNodePtr CreateAttributeLessPredicate(const std::string& attribute_name,
                                              std::uint64_t bound);
PredicateNodePtr CreateAttributeGreaterPredicate(const std::string& attribute_name,
                                                 std::uint64_t bound);
// low <= value <= high, both inclusive, as Not(Or(Less(low), Greater(high))); empty when
// low > high.
PredicateNodePtr CreateAttributeInRangePredicate(const std::string& attribute_name,
                                                 std::uint64_t low, std::uint64_t high);
PredicateNodePtr CreateAttributeEqualsPredicate(const std::string& attribute_name,
                                                const PropertyValueType& value);

}  // namespace AppBackup
