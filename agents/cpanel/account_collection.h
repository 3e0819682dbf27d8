#pragma once
// Collection of the panel's accounts into the metadata document: each account's domains,
// mailboxes (with their quota), mail filter sets, databases, home directory and ids, read through
// the panel tools, doveadm and the host's user and group databases. Runs on the caller's thread,
// one outside tool at a time.

#include <map>
#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/cpanel/metadata.h"
#include "agents/cpanel/response/whm.h"

namespace agent::cpanel {

// Event codes carried by the errors of the two steps that have their own.
inline constexpr std::int64_t kDomainInfoErrorCode = 5001000102;
inline constexpr std::int64_t kCollectEmailsErrorCode = 5001000104;

// Fills meta.Accounts (all accounts of the panel), with the databases of each account's user
// when meta.DBServers has "localhost".
base::Error CollectAccounts(base::FileSystem& fs, Meta& meta);

// The panel's MySQL databases by cPanel user (other engines left out).
base::Result<std::map<std::string, std::vector<DBInfo>>> CollectUserDBs();

struct PackagedDomains {
  std::map<std::string, DomainInfo> DomainsData;
  std::string MainDomain;
  std::vector<std::string> SubDomains;
  std::vector<std::string> AddonDomains;
};
// Main, sub and addon domains of the entries; other types (parked domains) are left out.
PackagedDomains PackageDomainsToMetadata(const std::vector<whm::DomainInfo>& domains);

// The user's local mailboxes with their quota, then the main account's entry. A mailbox list
// that cannot be read gives an empty list (logged); a quota that cannot be read fails.
base::Result<std::vector<EmailInfo>> CollectEmails(const std::string& user);

// Appends a filter set for each mailbox whose "filter", "filter.yaml" and "filter.cache" are all
// regular files in its filter directory under `home_dir`.
void CollectFilters(base::FileSystem& fs, const std::string& home_dir,
                    const std::vector<EmailInfo>& emails, std::vector<Filter>& filters);

// The home directory of `user` in the host's user database.
base::Result<std::string> GetAccountHomeDir(const std::string& user);

}  // namespace agent::cpanel
