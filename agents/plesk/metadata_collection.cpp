/*
 * Reads a Plesk panel's accounts and database servers into one Metadata value and writes it as an
 * archive. Collect drives the run: the admin account first, then the database servers, then
 * resellers and clients through CollectCustomer, and the archive last. Each account asks for its
 * webspaces, and CollectWebSpace fills each one with sites, then mail accounts (which need the
 * site ids), then databases. Errors travel up as return values and gain event codes on the way;
 * WebSpaceOwnFailure decides which of them stay with a single webspace. The accounts collected so
 * far are shared state, because OwnerInfo looks up owner logins in them.
 */
#include "agents/plesk/metadata_collection.h"

#include <pwd.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/strconv.h"
#include "agents/base/strings.h"
#include "agents/core/db/db.h"
#include "agents/core/metadata/metadata_archive.h"
#include "agents/ovra/event_logger.h"

namespace agent::plesk {

using base::Error;

// Serves as an identity for base::Is: FtpUserInfo wraps it with a text naming the login, and
// WebSpaceOwnFailure still recognizes it. The header's extern declaration gives this const
// external linkage.
const Error kErrUnknownUser = base::NewError("unknown user");

namespace {

constexpr char kWwwRoot[] = "www_root";
constexpr char kFtpLogin[] = "ftp_login";
// The id in a subdomain answer that marks the queried site as a site of its own.
constexpr char kNotSubdomain[] = "-1";
constexpr char kStatusNoError[] = "NO_ERROR";
constexpr char kTypeMysql[] = "mysql";
constexpr char kLocalHost[] = "localhost";

// `VhostDir`/system/<ascii name in lower case>.
std::string VhostSystemPath(const std::string& vhost_dir, const std::string& ascii_name) {
  // With "/var/www/vhosts" and "Admin.Test" this gives /var/www/vhosts/system/admin.test.
  return base::JoinPath({vhost_dir, "system", base::ToLower(ascii_name)});
}

// The value of the first property named `name`, or empty.
std::string FirstProperty(const std::vector<HostingProperty>& properties, std::string_view name) {
  // A later property of the same name is ignored, and an absent one cannot be told from one with
  // an empty value.
  for (const HostingProperty& p : properties) {
    if (p.name == name) return p.value;
  }
  return "";
}

// Adds the webspace's other sites to `sites` and returns the ids of all its sites.
base::Result<std::vector<std::string>> CollectDomainSubdomains(
    PleskClient& client, std::map<std::string, Domain>& sites, const SystemUser& user,
    const std::string& webspace_id_text, const std::string& webspace_name,
    const std::string& vhost_dir, std::int64_t webspace_id) {
  // The webspace's own id leads the list, and the mail accounts are later queried with this list.
  std::vector<std::string> ids = {webspace_id_text};
  auto results = GetDomainsInWebSpace(client, webspace_id_text);
  if (!results) return results.error();
  // Parent site name -> its subdomains.
  std::map<std::string, std::vector<DomainInfo>> subdomains;
  for (const SiteResult& site : *results) {
    // Recorded before the site is classified, so the id is kept whichever branch the site takes
    // below.
    ids.push_back(site.id);
    auto id = base::Atoi(site.id);
    if (!id) return id.error();
    DomainInfo info;
    info.DocumentRoot = FirstProperty(site.hosting, kWwwRoot);
    // The home, GID, login and UID come from the webspace's one system user; only the document
    // root, id, name and system path are the site's own.
    info.HomePath = user.home;
    info.Id = *id;
    info.Name = site.gen_info.name;
    info.Subscription = webspace_name;
    info.SystemUserGID = user.gid;
    info.SystemUserLogin = user.name;
    info.SystemUserUID = user.uid;
    info.VhostSystemPath = VhostSystemPath(vhost_dir, site.gen_info.ascii_name);
    // One extra request per site: the site list does not tell subdomains from independent sites.
    auto subdomain = GetSubdomainInfo(client, site.id);
    if (!subdomain) return subdomain.error();
    if (subdomain->id == kNotSubdomain) {
      Domain domain;
      // Assigns only the DomainInfo part of the Domain; Subdomains stays empty until the second
      // pass.
      static_cast<DomainInfo&>(domain) = std::move(info);
      sites[std::to_string(*id)] = std::move(domain);
    } else {
      // This is the webspace's id even if the parent is another site in the webspace. The real
      // parent shows only in where the entry is nested.
      info.ParentDomainId = webspace_id;
      // Parked under the parent's name, because the parent may come later in the list. The loop
      // below attaches the groups once all sites are known.
      subdomains[subdomain->parent].push_back(std::move(info));
    }
  }
  // Subdomains whose parent is no site of this webspace are left out; their ids stay in the
  // list, so their mail accounts are still collected.
  for (auto& [key, site] : sites) {
    // The webspace's own site is already in the map, put there by the caller, so subdomains of the
    // main site find their parent here too. The names must match exactly, including case.
    const auto group = subdomains.find(site.Name);
    if (group == subdomains.end()) continue;
    // The webspace's own entry is keyed by the panel's id text, the lookup by the number printed
    // again. The error covers the two differing, as with "03" against "3".
    const auto parent = sites.find(std::to_string(site.Id));
    if (parent == sites.end()) return base::NewError("domain not found");
    for (const DomainInfo& sub : group->second)
      parent->second.Subdomains[std::to_string(sub.Id)] = sub;
  }
  return ids;
}

}  // namespace

base::Result<SystemUser> FtpUserInfo(const std::string& ftp_login,
                                     const std::string& document_root) {
  // A webspace without an FTP login is no error. The result is wholly empty, and `document_root`
  // is dropped as well, so the main site then has null for its document root, home and system
  // user.
  if (ftp_login.empty()) return SystemUser{};
  // getpwnam_r stores the strings in this buffer and pw only points into it, so they must be
  // copied out before the function returns. An entry that does not fit comes back as an error
  // number, not as cut text.
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int rc = ::getpwnam_r(ftp_login.c_str(), &pw, buffer.data(), buffer.size(), &found);
  // The function returns its error number directly. A return of 0 with a null result means that
  // the lookup worked but no such user exists, which is the case handled next.
  if (rc != 0) return base::SystemError("getpwnam_r", ftp_login, rc);
  if (found == nullptr)
    return base::WrapWithText(kErrUnknownUser, "user: unknown user " + ftp_login);
  // Filled by position: the order must stay that of the SystemUser fields, where document_root and
  // home are both strings and could be swapped unnoticed.
  return SystemUser{pw.pw_uid, pw.pw_gid, document_root, pw.pw_dir, pw.pw_name};
}

base::Result<WebSpaceSites> CollectWebSpaceDomains(PleskClient& client,
                                                   const WebSpaceResult& result,
                                                   const std::string& vhost_dir,
                                                   std::int64_t webspace_id) {
  std::string document_root;
  std::string ftp_login;
  for (const HostingProperty& p : result.hosting) {
    // The scan stops as soon as both values are set, so a duplicate after that point is ignored.
    // While one of them is still empty, a later duplicate replaces the earlier value.
    if (p.name == kWwwRoot) document_root = p.value;
    if (p.name == kFtpLogin) ftp_login = p.value;
    if (!document_root.empty() && !ftp_login.empty()) break;
  }
  auto user = FtpUserInfo(ftp_login, document_root);
  if (!user) return user.error();
  // Needed for the ASCII name in the system path, which is taken from the site's own answer and
  // not from `result`.
  auto own_site = GetWebspaceInfo(client, result.id);
  if (!own_site) return own_site.error();

  Domain main;
  // Taken from the user and not from the local variable, so it is empty when there is no FTP
  // login. ParentDomainId keeps its 0, which marks a main site.
  main.DocumentRoot = user->document_root;
  main.HomePath = user->home;
  main.Id = webspace_id;
  main.Name = result.gen_info.name;
  main.Subscription = result.gen_info.name;
  main.SystemUserGID = user->gid;
  main.SystemUserLogin = user->name;
  main.SystemUserUID = user->uid;
  // Without a system user's home the path stays empty and is written as null. The other sites get
  // their path regardless of the home.
  if (!user->home.empty()) {
    main.VhostSystemPath = VhostSystemPath(vhost_dir, own_site->gen_info.ascii_name);
  }
  WebSpaceSites out;
  // Must be in the map before the next call, which matches subdomains against the names of the
  // sites already there.
  out.sites[result.id] = std::move(main);
  auto ids = CollectDomainSubdomains(client, out.sites, *user, result.id, result.gen_info.name,
                                     vhost_dir, webspace_id);
  if (!ids) return ids.error();
  out.site_ids = std::move(*ids);
  return out;
}

namespace {

// A failure that leaves only this webspace unread: the panel's error result for one of its
// queries, or its system user gone from the host. Anything else (the API unreachable or
// answering garbage, the run cancelled) fails the whole collection.
bool WebSpaceOwnFailure(const Error& err) {
  // base::Is also sees through wrapped errors, so added text such as the name of the query does
  // not change the decision.
  return base::Is(err, kErrApiResult) || base::Is(err, kErrUnknownUser);
}

// Fills the webspace's sites, mail accounts and databases.
Error CollectWebSpaceContent(PleskClient& client, const WebSpaceResult& result,
                             const std::string& vhost_dir, WebSpace& space) {
  // The sites come first because the mail query needs their ids; the database query needs only the
  // webspace id.
  auto sites = CollectWebSpaceDomains(client, result, vhost_dir, space.Id);
  if (!sites) return sites.error();
  auto mailboxes = GetMailByIds(client, sites->site_ids);
  if (!mailboxes) return mailboxes.error();
  auto databases = GetDatabasesByWebId(client, result.id);
  if (!databases) {
    // The code would hide the cause that lets the caller record the webspace instead.
    if (WebSpaceOwnFailure(databases.error())) return databases.error();
    // Any other failure ends the run. This code is the one reported for the admin's webspaces; for
    // resellers and clients the callers wrap it in further codes.
    return ovra::WithErrorCode(databases.error(), kErrCodeDatabases);
  }
  // Assigned only after all three queries succeeded, so an error return leaves `space` as it was.
  space.Domains = std::move(sites->sites);
  space.Mailboxes = std::move(*mailboxes);
  space.Databases = std::move(*databases);
  return {};
}

}  // namespace

base::Result<WebSpace> CollectWebSpace(PleskClient& client, const WebSpaceResult& result,
                                       const std::string& vhost_dir, const std::string& owner_id) {
  // An id that is no number fails the whole collection: this return comes before the check that
  // records a failure with the webspace.
  auto id = base::Atoi(result.id);
  if (!id) {
    return base::WrapWithText(
        id.error(), "webspace id:'" + result.id + "' conversion failed: " + id.error().Message());
  }
  const WebSpaceGenInfo& g = result.gen_info;
  WebSpace space;
  space.Name = g.name;
  space.OwnerId = owner_id;
  space.Status = result.status;
  space.CrDate = g.cr_date;
  space.DnsIpAddress = g.dns_ip_address;
  space.Guid = g.guid.String();
  space.VendorGuid = g.vendor_guid.String();
  space.Id = *id;
  // The general fields are filled by now, so a webspace recorded as failed still carries its name,
  // status, GUIDs and id.
  if (Error err = CollectWebSpaceContent(client, result, vhost_dir, space)) {
    if (!WebSpaceOwnFailure(err)) return err;
    base::LogWarn("Webspace {} {} not collected: {}", result.id, g.name, err.Message());
    // Leaves no partial content beside the reason. Databases becomes null, which is also its value
    // before any collection, so Failure is what tells a failed webspace apart.
    space.Domains.clear();
    space.Mailboxes.clear();
    space.Databases.reset();
    space.Failure = err.Message();
  }
  return space;
}

base::Result<Customer> FetchAdminData(PleskClient& client, const FreezeConfig& config) {
  auto rows = QueryAdminRows();
  if (!rows) return rows.error();
  Customer admin;
  admin.Type = kAccountAdmin;
  // Kept as text beside the number, because the webspace query and WebSpace::OwnerId take the id
  // as text.
  std::string id_text;
  for (const AdminRow& row : *rows) {
    // The columns go by position: id, login, pname, email, creation date, GUID. The GUID is parsed
    // and printed again, so a malformed one stops the collection here.
    auto guid = Uuid::Parse(row[5]);
    if (!guid) return guid.error();
    auto id = base::Atoi(row[0]);
    if (!id) return id.error();
    id_text = row[0];
    admin.Id = *id;
    admin.Login = row[1];
    admin.Pname = row[2];
    admin.Email = row[3];
    admin.CrDate = row[4];
    admin.Guid = guid->String();
  }
  auto webspaces = GetWebSpacesByOwnerId(client, id_text);
  if (!webspaces) return webspaces.error();
  for (const WebSpaceResult& result : *webspaces) {
    auto space = CollectWebSpace(client, result, config.Psa.VhostDir, id_text);
    // Passed on without a further code, unlike in CollectCustomer, so a code set deeper down stays
    // the outermost one.
    if (!space) return space.error();
    admin.Webspaces[result.id] = std::move(*space);
  }
  return admin;
}

base::Result<std::pair<std::int64_t, std::string>> OwnerInfo(const Metadata& metadata,
                                                             const std::string& owner_id,
                                                             const std::string& owner_login,
                                                             const std::string& admin_login,
                                                             std::int64_t admin_id) {
  // Without an owner id the admin is the owner. With owner id "9" and no owner login, the id is 9
  // and the login is that of account "9" if it has been collected.
  std::int64_t id = admin_id;
  if (!owner_id.empty()) {
    auto parsed = base::Atoi(owner_id);
    if (!parsed) return parsed.error();
    id = *parsed;
  }
  std::string login = owner_login;
  if (login.empty()) {
    if (id == admin_id) {
      // An admin-owned account needs no lookup. For another owner not yet in Customers the login
      // stays empty, which is no error and gives a null "parent_login".
      login = admin_login;
    } else if (auto it = metadata.Customers.find(std::to_string(id));
               it != metadata.Customers.end()) {
      login = it->second.Login;
    }
  }
  return std::pair{id, login};
}

Error CollectCustomer(PleskClient& client, const AccountData& account, Metadata& metadata,
                      std::int64_t admin_id, const std::string& admin_login,
                      const std::string& type, const std::string& vhost_dir) {
  auto id = base::Atoi(account.id);
  if (!id) return id.error();
  base::LogInfo("Collect account {} {} started", account.id, account.login);
  auto owner = OwnerInfo(metadata, account.owner_id, account.owner_login, admin_login, admin_id);
  if (!owner) return owner.error();
  Customer customer;
  customer.Type = type;
  customer.Id = *id;
  customer.Pname = account.pname;
  customer.Login = account.login;
  customer.Guid = account.guid.String();
  customer.Email = account.email;
  customer.CrDate = account.cr_date;
  customer.ParentId = owner->first;
  customer.ParentLogin = owner->second;
  customer.IsCustomer = type == kAccountClient;
  // Stored without webspaces first and replaced by the complete record at the end. An error in
  // between leaves this short entry in `metadata`.
  metadata.Customers[account.id] = customer;

  auto webspaces = GetWebSpacesByOwnerId(client, account.id);
  if (!webspaces) return webspaces.error();
  for (const WebSpaceResult& result : *webspaces) {
    auto space = CollectWebSpace(client, result, vhost_dir, account.id);
    // The webspace code goes around any code set deeper down, and Collect puts the reseller or
    // client code around this one.
    if (!space) return ovra::WithErrorCode(space.error(), kErrCodeWebSpace);
    customer.Webspaces[result.id] = std::move(*space);
  }
  metadata.Customers[account.id] = std::move(customer);
  base::LogInfo("Collect account {} {} completed", account.id, account.login);
  return {};
}

base::Result<std::map<std::string, DbServer>> CollectDBServers(const FreezeConfig& config,
                                                               PleskClient& client) {
  auto results = GetDbServers(client);
  if (!results) return results.error();
  base::LogInfo("DB servers collected");
  std::map<std::string, DbServer> servers;
  for (const DbServerResult& r : *results) {
    auto id = base::Atoi(r.id);
    if (!id) return id.error();
    DbServer server;
    server.Id = *id;
    server.Admin = r.admin;
    server.DbNumber = r.db_num;
    server.Host = r.host;
    server.Port = r.port;
    server.Status = r.status;
    server.Type = r.type;
    server.IsLocal = r.host == kLocalHost;
    // Every server that the panel reports healthy gets the live host's server details, remote
    // ones included: the freeze holds only the local server.
    if (r.status == kStatusNoError && r.type == kTypeMysql) {
      // The handle is checked only here, so a panel without a healthy MySQL server can be
      // collected without one. Servers that skip this branch keep empty options.
      if (config.Database == nullptr) return base::NewError("no database handle for the freeze");
      server.Options.Datadir = config.Database->DataDir();
      auto pool = config.Database->Handler();
      if (!pool) return pool.error();
      auto version = core::MysqlVersion(**pool);
      if (!version) return version.error();
      server.Options.Version = *version;
      server.Options.PasswordPath = kPsaShadow;
    }
    servers[r.id] = std::move(server);
  }
  return servers;
}

Error Collect(base::FileSystem& fs, PleskClient& client, FreezeConfig& config) {
  base::LogInfo("Metadata collection started");
  // Checked first because Events is dereferenced just below for the panel version and later to
  // wrap the accounts step.
  if (config.Events == nullptr) return base::NewError("metadata collection needs the event logger");
  Metadata metadata;
  // Taken before the first query, so it marks the start of the run and not its end.
  metadata.Timestamp = static_cast<std::int64_t>(std::time(nullptr));
  metadata.PleskVersion = config.Events->GetVendorVersion();

  auto admin = FetchAdminData(client, config);
  if (!admin) return admin.error();
  auto servers = CollectDBServers(config, client);
  if (!servers) return servers.error();
  metadata.DbServers = std::move(*servers);
  // Both values are copied out before the move on the third line, which leaves `admin` unusable;
  // the reseller and client loops need them.
  const std::int64_t admin_id = admin->Id;
  const std::string admin_login = admin->Login;
  metadata.Customers[std::to_string(admin_id)] = std::move(*admin);

  // Both lists are fetched before the event begins, as are the admin and the servers, so a failure
  // up to here ends the run outside the "backup_metadata_accounts" event.
  auto clients = ListCustomers(client);
  if (!clients) return clients.error();
  auto resellers = ListResellers(client);
  if (!resellers) return resellers.error();
  // Resellers first: a client's owner login is looked up among the accounts collected before.
  const auto collect_accounts = [&]() -> Error {
    for (const AccountData& account : *resellers) {
      if (Error err = CollectCustomer(client, account, metadata, admin_id, admin_login,
                                      kAccountReseller, config.Psa.VhostDir)) {
        return ovra::WithErrorCode(err, kErrCodeReseller);
      }
    }
    for (const AccountData& account : *clients) {
      if (Error err = CollectCustomer(client, account, metadata, admin_id, admin_login,
                                      kAccountClient, config.Psa.VhostDir)) {
        return ovra::WithErrorCode(err, kErrCodeClient);
      }
    }
    return Error();
  };
  // Wrap receives the step as a function and hands back its error, so the reseller or client code
  // set inside reaches both the event and the caller.
  if (Error err = config.Events->Wrap("backup", "backup_metadata_accounts",
                                      kEventBackupMetadataAccounts, collect_accounts)) {
    return err;
  }

  // The archive is opened only now, so a failure in any query above leaves no new file. The text
  // is produced by the callback, from accounts that are complete by then.
  auto writer = core::OpenAndWriteMetadata(
      fs, config.MetaOutputFile,
      [&]() -> base::Result<std::string> { return MarshalMetadata(metadata); });
  if (!writer) return writer.error();
  // An archive that did not close and sync is truncated: the attempt fails rather than leave it
  // behind a successful freeze.
  if (Error err = (*writer)->Close()) {
    base::LogWarn("Failed to close metadata writer: {}", err.Message());
    return err;
  }
  base::LogInfo("Metadata collection complete");
  return {};
}

}  // namespace agent::plesk
