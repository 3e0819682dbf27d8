/*
 * Puts questions to the panel's XML API and turns the answers into records for the metadata
 * collection. Each query formats its request and hands it to Send, which gives back the parsed
 * packet or an error; the query then moves out its own branch of the packet or copies the fields
 * it needs. Not-found results pass through Send, so each query settles for itself what an empty
 * answer means: an empty list, no map, a marker id or an error. No state is kept between calls.
 */
#include "agents/plesk/api_queries.h"

#include <fmt/format.h>

#include "agents/base/log.h"
#include "agents/base/strconv.h"
#include "agents/exec/run.h"

namespace agent::plesk {

const base::Error kErrApiResult = base::NewError("the panel answered with an error result");

namespace {

// The answer to `data`; an error result other than "not found" fails it, named by `query`.
base::Result<Packet> Send(PleskClient& client, std::string data, std::string_view query) {
  auto answer = SendPleskXMLRequest(client, Body{std::move(data)});
  if (!answer) return answer.error();
  for (const ResultError& e : answer->errors) {
    // Skips this one result, not the rest of the list: a different error code after a 1013 still
    // fails the query.
    if (e.errcode == kApiErrObjectNotFound) continue;
    // The text goes into logs and the metadata document: only its head.
    return base::WrapWithText(kErrApiResult,
                              fmt::format("{}: the panel answered error {}: {}", query, e.errcode,
                                          exec::RuneTruncate(e.errtext)));
  }
  return answer;
}

}  // namespace

base::Result<std::vector<AccountData>> ListCustomers(PleskClient& client) {
  auto answer =
      Send(client, "<customer><get><filter/><dataset><gen_info/></dataset></get></customer>",
           "customers");
  if (!answer) return answer.error();
  const auto& results = answer->customers;
  // A lone result without an id means that nothing matched; it must not become an account with
  // empty fields. An answer with no results at all gives an empty list too, but without the
  // warning.
  if (results.size() == 1 && results[0].id.empty()) {
    base::LogWarn("no customers found");
    return std::vector<AccountData>{};
  }
  std::vector<AccountData> accounts;
  for (const CustomerResult& r : results) {
    const CustomerGenInfo& g = r.gen_info;
    // The values fill AccountData by position. Login and email, for example, are both strings
    // there, so swapping them would still compile.
    accounts.push_back(
        {r.id, g.cr_date, g.pname, g.login, g.email, g.guid, g.owner_id, g.owner_login});
  }
  return accounts;
}

base::Result<std::vector<AccountData>> ListResellers(PleskClient& client) {
  // The dataset element is gen-info with a hyphen, while customers and webspaces are asked for
  // with gen_info, so this is not the customer request with another outer tag.
  auto answer =
      Send(client, "<reseller><get><filter/><dataset><gen-info/></dataset></get></reseller>",
           "resellers");
  if (!answer) return answer.error();
  const auto& results = answer->resellers;
  if (results.size() == 1 && results[0].id.empty()) {
    base::LogWarn("no resellers found");
    return std::vector<AccountData>{};
  }
  std::vector<AccountData> accounts;
  for (const ResellerResult& r : results) {
    const ResellerGenInfo& g = r.gen_info;
    accounts.push_back({r.id, g.cr_date, g.pname, g.login, g.email, g.guid, "", ""});
  }
  return accounts;
}

base::Result<std::vector<WebSpaceResult>> GetWebSpacesByOwnerId(PleskClient& client,
                                                                const std::string& owner_id) {
  auto answer = Send(client,
                     fmt::format("<webspace><get><filter><owner-id>{}</owner-id></filter>"
                                 "<dataset><hosting/><gen_info/></dataset></get></webspace>",
                                 owner_id),
                     "webspaces of owner " + owner_id);
  if (!answer) return answer.error();
  // The test for an empty list has to come first, since the second half reads element 0.
  if (answer->webspaces.empty() || answer->webspaces[0].id.empty()) {
    base::LogInfo("No webspace related to customer id {}", owner_id);
    return std::vector<WebSpaceResult>{};
  }
  return std::move(answer->webspaces);
}

base::Result<std::vector<SiteResult>> GetDomainsInWebSpace(PleskClient& client,
                                                           const std::string& webspace_id) {
  auto answer = Send(client,
                     fmt::format("<site><get><filter><parent-id>{}</parent-id></filter>"
                                 "<dataset><gen_info/><hosting/></dataset></get></site>",
                                 webspace_id),
                     "sites of webspace " + webspace_id);
  if (!answer) return answer.error();
  // No sites is a plain empty vector here, with no log line; GetWebspaceInfo treats the same
  // answer as an error.
  return std::move(answer->sites);
}

base::Result<SiteResult> GetWebspaceInfo(PleskClient& client, const std::string& webspace_id) {
  auto answer = Send(client,
                     fmt::format("<site><get><filter><id>{}</id></filter>"
                                 "<dataset><gen_info/><hosting/></dataset></get></site>",
                                 webspace_id),
                     "site " + webspace_id);
  if (!answer) return answer.error();
  if (answer->sites.empty()) {
    return base::NewError(fmt::format("no site with the id of webspace {}", webspace_id));
  }
  return std::move(answer->sites[0]);
}

base::Result<SubdomainResult> GetSubdomainInfo(PleskClient& client, const std::string& site_id) {
  auto answer = Send(client,
                     fmt::format("<subdomain><get><filter><id>{}</id></filter></get>"
                                 "</subdomain>",
                                 site_id),
                     "subdomain " + site_id);
  if (!answer) return answer.error();
  // The decision hangs on the whole error text, letter for letter; with other wording the parsed
  // result is returned as it is. Send has by then failed the query for a listed error other than
  // not-found.
  if (answer->subdomain.errtext == "subdomain does not exist") {
    base::LogDebug("Domain {} isn't a subdomain", site_id);
    SubdomainResult none;
    none.id = "-1";
    return none;
  }
  return std::move(answer->subdomain);
}

void CollectMailbox(const MailName& mail, std::int64_t domain_id,
                    std::map<std::string, MailboxData>& mailboxes) {
  MailboxData data;
  data.Antivir = mail.antivir;
  data.Description = mail.description;
  data.DomainId = domain_id;
  data.Id = mail.id;
  data.Enabled = mail.mailbox.enabled;
  data.Quota = std::to_string(mail.mailbox.quota);
  data.Usage = std::to_string(mail.mailbox.usage);
  data.Name = mail.name;
  data.PasswordType = mail.password.type;
  // Keys sort as text, so account 10 comes before account 9. An id already in the map is replaced,
  // also when it came from another site.
  mailboxes[std::to_string(mail.id)] = std::move(data);
}

base::Result<std::map<std::string, MailboxData>> GetMailByIds(PleskClient& client,
                                                              const std::vector<std::string>& ids) {
  std::map<std::string, MailboxData> mailboxes;
  // The first failing site drops the mailboxes gathered so far. Without ids no request is sent and
  // the map is empty.
  for (const std::string& id : ids) {
    auto answer = Send(client,
                       fmt::format("<mail><get_info><filter><site-id>{}</site-id></filter>"
                                   "<mailbox/><mailbox-usage/></get_info></mail>",
                                   id),
                       "mail accounts of site " + id);
    if (!answer) return answer.error();
    // The site id doubles as the domain id of its mailboxes: site 12 gives DomainId 12.
    auto domain_id = base::Atoi(id);
    if (!domain_id) return domain_id.error();
    for (const MailName& mail : answer->mail_names) CollectMailbox(mail, *domain_id, mailboxes);
  }
  return mailboxes;
}

base::Result<std::optional<std::map<std::string, DatabaseInfo>>> GetDatabasesByWebId(
    PleskClient& client, const std::string& webspace_id) {
  auto answer = Send(client,
                     fmt::format("<database><get-db><filter><webspace-id>{}</webspace-id>"
                                 "</filter></get-db></database>",
                                 webspace_id),
                     "databases of webspace " + webspace_id);
  if (!answer) return answer.error();
  if (answer->databases.empty() || answer->databases[0].id.empty()) {
    base::LogInfo("No databases related to webspace id {}", webspace_id);
    // Callers must test the optional before reading the map. A map that is returned holds at least
    // one database, because an empty answer ends here.
    return std::optional<std::map<std::string, DatabaseInfo>>();
  }
  std::map<std::string, DatabaseInfo> databases;
  for (const DatabaseResult& r : answer->databases) {
    auto id = base::Atoi(r.id);
    if (!id) return id.error();
    // The key keeps the id as the panel wrote it, the record holds it as a number; text that is no
    // number has already failed the query.
    databases[r.id] = {0, *id, r.name, r.db_server_id, r.type, r.webspace_id};
  }
  return std::optional(std::move(databases));
}

base::Result<std::vector<DbServerResult>> GetDbServers(PleskClient& client) {
  auto answer = Send(client, "<db_server><get><filter/></get></db_server>", "database servers");
  if (!answer) return answer.error();
  return std::move(answer->db_servers);
}

}  // namespace agent::plesk
