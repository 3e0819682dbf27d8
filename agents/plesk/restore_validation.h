#pragma once
// Checks a restore request against the backup's metadata before anything changes on the host:
// every customer, webspace, database, site and mailbox it names by id must be in the backup.
// The first missing object ends the check. Pure functions; what the run judges before its first
// change is gathered here too.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/plesk/metadata.h"
#include "agents/plesk/restore_request.h"
#include "agents/restoreenv/preflight.h"

namespace agent::plesk {

// Customer 0 (a plain file list) is passed over. "account %s not found in metadata", or
// "validateWebSpace failed: %w" around the webspace check's error.
base::Error ValidateMetadata(const Metadata& metadata,
                             const std::optional<std::vector<RestoreClient>>& clients);

// "webspace %d not found in metadata", "webspace %d was not backed up: <reason>" (a webspace the
// freeze recorded as failed), "database %d not found in metadata" (databases are
// checked before the sites of one entry), or ValidateDomains' error.
base::Error ValidateWebSpace(const std::vector<RestoreWebSpace>& webspaces,
                             const Customer& customer);

// "domain %d not found in metadata" (sites and subdomains count), "mailbox %d not found in
// metadata" (any mailbox of the webspace passes).
base::Error ValidateDomains(const std::vector<RestoreDomainData>& domains,
                            const WebSpace& webspace);

// The customers a request's list restores: the list, or when it is empty every customer of the
// backup but the administrator, in id order.
std::vector<RestoreClient> ClientsToRestore(const std::vector<RestoreClient>& clients,
                                            const Metadata& metadata);

// What the run can judge before its first change (restoreenv::CheckBeforeFirstChange): the backup
// databases of what it restores, and the paths it was asked for below each site's home (for
// customer 0, its absolute paths). A site it cannot place is left to the walk, which says so.
restoreenv::PreflightChecks GatherPreflightChecks(
    const Metadata& metadata, const std::optional<std::vector<RestoreClient>>& clients);

// The values of a metadata map in ascending order of their numeric `Id` (the map itself is in
// byte order of its keys: "10" before "9").
template <typename T>
std::vector<const T*> ById(const std::map<std::string, T>& items) {
  std::vector<const T*> out;
  out.reserve(items.size());
  for (const auto& [key, item] : items) out.push_back(&item);
  std::stable_sort(out.begin(), out.end(), [](const T* a, const T* b) { return a->Id < b->Id; });
  return out;
}

// The webspace's sites followed, each, by its subdomains, in id order.
std::vector<const DomainInfo*> AllDomains(const WebSpace& webspace);
// The site or subdomain of `id` among AllDomains, or nullptr.
const DomainInfo* FindDomain(const WebSpace& webspace, std::int64_t id);

}  // namespace agent::plesk
