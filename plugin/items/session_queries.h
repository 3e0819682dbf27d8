// The item queries that find session items: by backup id (the children of the root) and by
// backup time (the "Session" item itself). Plain records for the query engine; no errors.
#pragma once

#include <cstdint>

#include "plugin/values/item_query.h"
#include "plugin/values/predicate_node.h"
#include "plugin/values/property_value.h"

namespace AppBackup {

// "ItemType" equal to the type, as a 64-bit number.
PredicateNodePtr CreateItemTypePredicate(std::uint32_t item_type);

ItemQuery SelectSessionByBackupId(const PropertyValue& backup_id);

ItemQuery SelectSessionsByBackupTime(std::uint64_t backup_time);

}  // namespace AppBackup
