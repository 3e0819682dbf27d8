#include "agents/plesk/restore_validation.h"

#include <string>

#include "agents/base/log.h"

namespace agent::plesk {

using base::Error;
using base::NewError;

std::vector<const DomainInfo*> AllDomains(const WebSpace& webspace) {
  std::vector<const DomainInfo*> out;
  for (const Domain* domain : ById(webspace.Domains)) {
    out.push_back(domain);
    for (const DomainInfo* sub : ById(domain->Subdomains)) out.push_back(sub);
  }
  return out;
}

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
    if (!webspace.Failure.empty()) {
      return NewError("webspace " + std::to_string(w.Id) +
                      " was not backed up: " + webspace.Failure);
    }
    if (w.Databases) {
      for (std::int32_t id : *w.Databases) {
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
    if (!c.WebSpaces) continue;
    if (Error err = ValidateWebSpace(*c.WebSpaces, customer->second)) {
      return base::Wrap(err, "validateWebSpace failed");
    }
  }
  return {};
}

}  // namespace agent::plesk
