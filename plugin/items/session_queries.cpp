/*
 * Builds queries that pair the session item type with one more attribute, so that other items
 * carrying the same id or time do not match.
 */
#include "plugin/items/session_queries.h"

#include "plugin/items/item_properties.h"
#include "plugin/items/session_constants.h"
#include "plugin/values/predicate_factory.h"

namespace AppBackup {

PredicateNodePtr CreateItemTypePredicate(std::uint32_t item_type) {
  // Widening keeps the value unsigned: 0x80000001 is compared as 2147483649.
  return CreateAttributeEqualsPredicate("ItemType", std::uint64_t{item_type});
}

ItemQuery SelectSessionByBackupId(const PropertyValue& backup_id) {
  ItemQuery query;
  query.What.Traversal = Children;
  query.Where = CreateAndPredicate(CreateItemTypePredicate(kSessionItemType),
                                   CreateAttributeEqualsPredicate(kBackupIdProperty, backup_id));
  // One match is enough for an id, so the query asks for no more.
  query.Limit = 1u;
  return query;
}

ItemQuery SelectSessionsByBackupTime(std::uint64_t backup_time) {
  ItemQuery query;
  query.What.BackupTime = backup_time;
  query.What.StartPath = kSessionQueryPath;
  // The start path already names the session item, so its children are not visited.
  query.What.Traversal = Self;
  query.Where =
      CreateAndPredicate(CreateItemTypePredicate(kSessionItemType),
                         CreateAttributeEqualsPredicate(kBackupTimeProperty, backup_time));
  return query;
}

}  // namespace AppBackup
