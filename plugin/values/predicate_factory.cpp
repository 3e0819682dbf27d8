/*
 * Puts operands, or an attribute name with its bound or value, into a newly allocated shared node;
 * the range factory builds on the other factories, so ranges need no node kind or visitor
 * operation of their own.
 */
#include "plugin/values/predicate_factory.h"

#include <memory>

namespace AppBackup {

PredicateNodePtr CreateAndPredicate(PredicateNodePtr left, PredicateNodePtr right) {
  return std::make_shared<AndPredicateNode>(std::move(left), std::move(right));
}

PredicateNodePtr CreateOrPredicate(PredicateNodePtr left, PredicateNodePtr right) {
  return std::make_shared<OrPredicateNode>(std::move(left), std::move(right));
}

PredicateNodePtr CreateNotPredicate(PredicateNodePtr operand) {
  return std::make_shared<NotPredicateNode>(std::move(operand));
}

PredicateNodePtr CreateAttributeLessPredicate(const std::string& attribute_name,
                                              std::uint64_t bound) {
  return std::make_shared<AttributeLessPredicateNode>(attribute_name, bound);
}

PredicateNodePtr CreateAttributeGreaterPredicate(const std::string& attribute_name,
                                                 std::uint64_t bound) {
  return std::make_shared<AttributeGreaterPredicateNode>(attribute_name, bound);
}

PredicateNodePtr CreateAttributeInRangePredicate(const std::string& attribute_name,
                                                 std::uint64_t low, std::uint64_t high) {
  // Negating the two strict tests gives inclusive ends without computing low - 1 or high + 1,
  // which would wrap at 0 and at the largest number. For 10 to 20, 9 is below and 21 is above, so
  // both are rejected, while 10 and 20 fail both tests and are accepted.
  PredicateNodePtr above = CreateAttributeGreaterPredicate(attribute_name, high);
  PredicateNodePtr below = CreateAttributeLessPredicate(attribute_name, low);
  return CreateNotPredicate(CreateOrPredicate(std::move(below), std::move(above)));
}

PredicateNodePtr CreateAttributeEqualsPredicate(const std::string& attribute_name,
                                                const PropertyValueType& value) {
  return std::make_shared<AttributeEqualsPredicateNode>(attribute_name, value);
}

}  // namespace AppBackup
