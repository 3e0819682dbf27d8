#pragma once
// Which backup databases a Plesk restore needs: the names the private database server must be
// able to see (required) and the names of every customer database of the backup. Pure.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agents/plesk/metadata.h"
#include "agents/plesk/restore_request.h"

namespace agent::plesk {

// The databases the request restores, sorted: of a whole customer, of a webspace restored whole
// (an entry with neither sites nor databases, or an empty webspace list), and the selected ones
// of an entry that wants database recovery; never of an entry that skips its databases.
std::vector<std::string> CollectRequiredBackupDBs(
    const std::optional<std::vector<RestoreClient>>& clients, const Metadata& metadata);

// Adds the databases `selection` (absent: the whole customer) needs of `customer` to `names`.
void CollectClientDBs(std::set<std::string>& names,
                      const std::optional<std::vector<RestoreWebSpace>>& selection,
                      const Customer& customer);

// Every database of every webspace of every customer, sorted, each once.
std::vector<std::string> CollectAllCustomerDBs(const Metadata& metadata);

}  // namespace agent::plesk
