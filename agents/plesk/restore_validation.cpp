/*
 * Looks up the ids a restore request names in the backup's metadata, and gathers what can be
 * judged before the restore begins. ValidateMetadata goes from customer to webspace to databases
 * and sites, and returns the first error it meets. ClientsToRestore turns an empty customer list
 * into explicit entries, and GatherPreflightChecks works on that expanded list. The metadata maps
 * are keyed by ids as decimal text, hence the to_string before the lookups.
 */
#include "agents/plesk/restore_validation.h"

#include <string>

#include "agents/base/log.h"
#include "agents/plesk/database_selection.h"

namespace agent::plesk {

using base::Error;
using base::NewError;

// The pointers lead into `webspace`, which must outlive the list. With site 9, its subdomain 12
// and site 10, the result is 9, 12, 10.
std::vector<const DomainInfo*> AllDomains(const WebSpace& webspace) {
  std::vector<const DomainInfo*> out;
  for (const Domain* domain : ById(webspace.Domains)) {
    out.push_back(domain);
    for (const DomainInfo* sub : ById(domain->Subdomains)) out.push_back(sub);
  }
  return out;
}

// Builds the full list on each call and walks it, so a subdomain's id is found like a site's.
const DomainInfo* FindDomain(const WebSpace& webspace, std::int64_t id) {
  for (const DomainInfo* d : AllDomains(webspace)) {
    if (d->Id == id) return d;
  }
  return nullptr;
}

Error ValidateDomains(const std::vector<RestoreDomainData>& domains, const WebSpace& webspace) {
  for (const RestoreDomainData& d : domains) {
    if (FindDomain(webspace, d.Id) == nullptr) {
      return NewError("domain " + std::to_string(d.Id) + " not found in metadata");
    }
    if (!d.Mailboxes) continue;
    for (std::int32_t id : *d.Mailboxes) {
      // Looked up in the webspace, not in the site `d`; an empty list names no mailbox and passes.
      if (!webspace.Mailboxes.contains(std::to_string(id))) {
        return NewError("mailbox " + std::to_string(id) + " not found in metadata");
      }
    }
  }
  return {};
}

Error ValidateWebSpace(const std::vector<RestoreWebSpace>& webspaces, const Customer& customer) {
  for (const RestoreWebSpace& w : webspaces) {
    const auto found = customer.Webspaces.find(std::to_string(w.Id));
    if (found == customer.Webspaces.end()) {
      return NewError("webspace " + std::to_string(w.Id) + " not found in metadata");
    }
    const WebSpace& webspace = found->second;
    // Comes before the lookups of what is inside, so the recorded reason is reported rather than a
    // missing database or site.
    if (!webspace.Failure.empty()) {
      return NewError("webspace " + std::to_string(w.Id) +
                      " was not backed up: " + webspace.Failure);
    }
    if (w.Databases) {
      for (std::int32_t id : *w.Databases) {
        // The webspace may have no database list at all, so that is tested before the list is
        // read.
        if (!webspace.Databases || !webspace.Databases->contains(std::to_string(id))) {
          return NewError("database " + std::to_string(id) + " not found in metadata");
        }
      }
    }
    if (w.Domains) {
      if (Error err = ValidateDomains(*w.Domains, webspace)) return err;
    }
  }
  return {};
}

Error ValidateMetadata(const Metadata& metadata,
                       const std::optional<std::vector<RestoreClient>>& clients) {
  if (!clients) return {};
  for (const RestoreClient& c : *clients) {
    if (c.Id == 0) continue;
    const std::string id = std::to_string(c.Id);
    base::LogInfo("Validating customer {}", id);
    const auto customer = metadata.Customers.find(id);
    if (customer == metadata.Customers.end()) {
      return NewError("account " + id + " not found in metadata");
    }
    // Restored whole: there are no ids below this customer to look up.
    if (!c.WebSpaces) continue;
    if (Error err = ValidateWebSpace(*c.WebSpaces, customer->second)) {
      return base::Wrap(err, "validateWebSpace failed");
    }
  }
  return {};
}

// A list that names customers is returned as it is, the administrator included if named. Entries
// made here have no webspace list, so each of those customers is restored whole.
std::vector<RestoreClient> ClientsToRestore(const std::vector<RestoreClient>& clients,
                                            const Metadata& metadata) {
  if (!clients.empty()) return clients;
  std::vector<RestoreClient> all;
  for (const Customer* customer : ById(metadata.Customers)) {
    if (customer->Type == "admin") continue;
    all.push_back(RestoreClient{static_cast<std::int32_t>(customer->Id), std::nullopt});
  }
  return all;
}

restoreenv::PreflightChecks GatherPreflightChecks(
    const Metadata& metadata, const std::optional<std::vector<RestoreClient>>& clients) {
  restoreenv::PreflightChecks checks;
  if (!clients) return checks;
  const std::vector<RestoreClient> restored = ClientsToRestore(*clients, metadata);
  checks.databases = CollectRequiredBackupDBs(restored, metadata);
  for (const RestoreClient& client : restored) {
    if (!client.WebSpaces) continue;
    if (client.Id == 0) {
      // The walk copies the first site's list of the first webspace, as absolute paths.
      const std::vector<RestoreWebSpace>& webspaces = *client.WebSpaces;
      // Calling `front()` on an empty vector is undefined, so each emptiness test stands before
      // the `front()` it covers.
      if (!webspaces.empty() && webspaces.front().Domains && !webspaces.front().Domains->empty() &&
          webspaces.front().Domains->front().Files) {
        checks.files.push_back({"", *webspaces.front().Domains->front().Files});
      }
      continue;
    }
    const auto customer = metadata.Customers.find(std::to_string(client.Id));
    // Passed over here without an error; ValidateMetadata is where an unknown customer is
    // reported.
    if (customer == metadata.Customers.end()) continue;
    for (const RestoreWebSpace& entry : *client.WebSpaces) {
      const auto webspace = customer->second.Webspaces.find(std::to_string(entry.Id));
      if (webspace == customer->second.Webspaces.end() || !entry.Domains) continue;
      for (const RestoreDomainData& d : *entry.Domains) {
        const DomainInfo* domain = FindDomain(webspace->second, d.Id);
        // A site asked for its mailboxes alone has no `Files` and adds no entry.
        if (d.RestoresWholeSite() || !d.Files || domain == nullptr || domain->HomePath.empty()) {
          continue;
        }
        checks.files.push_back({domain->HomePath, *d.Files});
      }
    }
  }
  return checks;
}

}  // namespace agent::plesk
