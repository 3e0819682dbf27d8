#pragma once
// The XML API queries of the metadata collection: each sends one request packet (getMailByIds
// one per site) and reads its own branch of the answer. Identifiers in a request are numbers the
// caller has already converted successfully (or the empty text), so they are inserted as they
// are. Every query returns the client's error unchanged; nothing is retried. Empty answers (and
// results that say the object was not found) are reported in the log and give empty results;
// any other error result fails the query with kErrApiResult.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/base/result.h"
#include "agents/plesk/metadata.h"
#include "agents/plesk/packet.h"
#include "agents/plesk/xml_api_client.h"

namespace agent::plesk {

// The panel answered a query with an error result:
// "<query>: the panel answered error <errcode>: <errtext>".
extern const base::Error kErrApiResult;
// The error code of a result that found no object.
inline constexpr std::int64_t kApiErrObjectNotFound = 1013;

// A reseller or client as the collection reads it: resellers have no owner.
struct AccountData {
  std::string id;
  std::string cr_date, pname, login, email;
  Uuid guid;
  std::string owner_id, owner_login;
};

base::Result<std::vector<AccountData>> ListCustomers(PleskClient& client);
base::Result<std::vector<AccountData>> ListResellers(PleskClient& client);
base::Result<std::vector<WebSpaceResult>> GetWebSpacesByOwnerId(PleskClient& client,
                                                                const std::string& owner_id);
base::Result<std::vector<SiteResult>> GetDomainsInWebSpace(PleskClient& client,
                                                           const std::string& webspace_id);
// The site that has the webspace's own id; an answer without a site is an error.
base::Result<SiteResult> GetWebspaceInfo(PleskClient& client, const std::string& webspace_id);
// A site that is no subdomain comes back with id "-1".
base::Result<SubdomainResult> GetSubdomainInfo(PleskClient& client, const std::string& site_id);
// The mail accounts of every site id, keyed by account id in decimal; a later one wins.
base::Result<std::map<std::string, MailboxData>> GetMailByIds(PleskClient& client,
                                                              const std::vector<std::string>& ids);
// No map when the webspace has no databases.
base::Result<std::optional<std::map<std::string, DatabaseInfo>>> GetDatabasesByWebId(
    PleskClient& client, const std::string& webspace_id);
base::Result<std::vector<DbServerResult>> GetDbServers(PleskClient& client);

// Stores the mail account of `mail` under its id in decimal, with `domain_id`.
void CollectMailbox(const MailName& mail, std::int64_t domain_id,
                    std::map<std::string, MailboxData>& mailboxes);

}  // namespace agent::plesk
