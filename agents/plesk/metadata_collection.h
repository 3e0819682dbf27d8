#pragma once
// The metadata collection of the Plesk freeze: the admin account (from the panel database) and
// every reseller and client (from the XML API) with their webspaces, sites and subdomains, mail
// accounts and databases, and the database servers. Each collector stops at its first error and
// returns it, except that a webspace left unread by its own failure is recorded as failed (see
// CollectWebSpace); the document is written only after a complete collection. Runs on the caller's
// thread, one request at a time.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/plesk/api_queries.h"
#include "agents/plesk/freeze_config.h"
#include "agents/plesk/metadata.h"
#include "agents/plesk/xml_api_client.h"

namespace agent::plesk {

// Event and error codes of the collection.
inline constexpr std::int64_t kEventBackupMetadataAccounts = 5002000101;
inline constexpr std::int64_t kErrCodeClient = 5002000101;
inline constexpr std::int64_t kErrCodeReseller = 5002000102;
inline constexpr std::int64_t kErrCodeWebSpace = 5002000103;
inline constexpr std::int64_t kErrCodeDatabases = 5002000105;

inline constexpr char kAccountAdmin[] = "admin";
inline constexpr char kAccountReseller[] = "reseller";
inline constexpr char kAccountClient[] = "client";

// The operating-system user of a webspace's FTP login; zero and empty without a login.
struct SystemUser {
  std::int64_t uid = 0;
  std::int64_t gid = 0;
  std::string document_root;
  std::string home;
  std::string name;
};

// Collects the whole document and writes it at config.MetaOutputFile; a failed write or close of
// the archive fails the collection. Reads config.Database and config.Events.
base::Error Collect(base::FileSystem& fs, PleskClient& client, FreezeConfig& config);

// The admin account (from the admin row query) with its webspaces.
base::Result<Customer> FetchAdminData(PleskClient& client, const FreezeConfig& config);

// Collects one reseller or client into metadata.Customers under its id text.
base::Error CollectCustomer(PleskClient& client, const AccountData& account, Metadata& metadata,
                            std::int64_t admin_id, const std::string& admin_login,
                            const std::string& type, const std::string& vhost_dir);

// The owner's id and login: the admin's unless the panel names another owner, whose login is
// taken from the answer or else from the accounts collected so far.
base::Result<std::pair<std::int64_t, std::string>> OwnerInfo(const Metadata& metadata,
                                                             const std::string& owner_id,
                                                             const std::string& owner_login,
                                                             const std::string& admin_login,
                                                             std::int64_t admin_id);

// One webspace. A webspace that only its own failure leaves unread (an error result of its
// queries, its system user gone) is recorded without sites, mail accounts and databases, with
// the reason in Failure, and the collection goes on.
base::Result<WebSpace> CollectWebSpace(PleskClient& client, const WebSpaceResult& result,
                                       const std::string& vhost_dir, const std::string& owner_id);

// The webspace's sites keyed by id (subdomains under their parent site) and the ids of all its
// sites, the webspace's own first, for the mail query.
struct WebSpaceSites {
  std::map<std::string, Domain> sites;
  std::vector<std::string> site_ids;
};
base::Result<WebSpaceSites> CollectWebSpaceDomains(PleskClient& client,
                                                   const WebSpaceResult& result,
                                                   const std::string& vhost_dir,
                                                   std::int64_t webspace_id);

// A system user the host's user database does not know.
extern const base::Error kErrUnknownUser;

// The system user of `ftp_login` from the user database; kErrUnknownUser when it has none.
base::Result<SystemUser> FtpUserInfo(const std::string& ftp_login,
                                     const std::string& document_root);

base::Result<std::map<std::string, DbServer>> CollectDBServers(const FreezeConfig& config,
                                                               PleskClient& client);

}  // namespace agent::plesk
