/*
 * Turns a restore request, or the whole backup, into the list of database names involved. Names
 * gather in one set handed down from customer to webspace, so they come out sorted and a name met
 * twice appears once. Numeric ids of the request are looked up as decimal strings, 7 as "7", and
 * an id the backup lacks is passed over without an error.
 */
#include "agents/plesk/database_selection.h"

namespace agent::plesk {
namespace {

void AddAll(std::set<std::string>& names, const WebSpace& webspace) {
  if (!webspace.Databases) return;
  for (const auto& [id, db] : *webspace.Databases) names.insert(db.Name);
}

}  // namespace

void CollectClientDBs(std::set<std::string>& names,
                      const std::optional<std::vector<RestoreWebSpace>>& selection,
                      const Customer& customer) {
  // An absent list and an empty one mean the same here: the customer is taken whole.
  if (!selection || selection->empty()) {
    for (const auto& [id, webspace] : customer.Webspaces) AddAll(names, webspace);
    return;
  }
  for (const RestoreWebSpace& entry : *selection) {
    const auto found = customer.Webspaces.find(std::to_string(entry.Id));
    if (found == customer.Webspaces.end()) continue;
    const WebSpace& webspace = found->second;
    // A webspace restored whole gets the first database pass over all of its databases too, and
    // the private server must see them when it is confined to the required ones.
    if (!entry.Domains && !entry.Databases) {
      if (!entry.SkipDatabases) AddAll(names, webspace);
      continue;
    }
    if (!entry.WantsDatabaseRecovery() || !webspace.Databases) continue;
    // Recovery wanted without naming databases takes all of them. The loop below dereferences
    // Databases, so it relies on this check to let through only entries that have the list.
    if (!entry.HasExplicitDatabases()) {
      AddAll(names, webspace);
      continue;
    }
    for (std::int32_t id : *entry.Databases) {
      const auto db = webspace.Databases->find(std::to_string(id));
      if (db != webspace.Databases->end()) names.insert(db->second.Name);
    }
  }
}

std::vector<std::string> CollectRequiredBackupDBs(
    const std::optional<std::vector<RestoreClient>>& clients, const Metadata& metadata) {
  // Unlike an absent webspace list, an absent client list selects nothing.
  if (!clients) return {};
  std::set<std::string> names;
  for (const RestoreClient& client : *clients) {
    const auto customer = metadata.Customers.find(std::to_string(client.Id));
    if (customer == metadata.Customers.end()) continue;
    CollectClientDBs(names, client.WebSpaces, customer->second);
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> CollectAllCustomerDBs(const Metadata& metadata) {
  std::set<std::string> names;
  for (const auto& [id, customer] : metadata.Customers) {
    for (const auto& [ws_id, webspace] : customer.Webspaces) AddAll(names, webspace);
  }
  return {names.begin(), names.end()};
}

}  // namespace agent::plesk
