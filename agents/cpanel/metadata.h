#pragma once
// The cPanel metadata document: what one backup holds of the panel (version, database server,
// accounts with their domains, mailboxes, filter sets and databases, and the databases of no
// account). `freeze` builds it and writes it as "metadata.json"; the plug-in and `restore` read
// it, so its JSON form is fixed byte for byte: compact, members in the order of the fields below,
// keyed collections ("accounts", "domainsData", "dbServers") in byte order of their keys, empty
// lists as [] and empty collections as {}, strings escaped as agent::base::JsonWriter does.
// Plain values; no locking.
// Field names: records whose field names stand for names in output text (Go-style "%+v", JSON
// keys) keep those names; other struct fields are snake_case, class data members end in `_`.
// Here the records mirror the document's JSON members.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/base/result.h"

namespace agent::base {
class JsonWriter;
}

namespace agent::cpanel {

struct VersionData {
  std::string Version;  // the panel's version as the event logger holds it
};

struct DomainInfo {
  std::string Owner;       // "user_owner" of the panel's domain entry
  std::string Type;        // "main_domain", "sub_domain" or "addon_domain"
  std::string User;        // the account's user
  std::string RootDomain;  // a sub domain's parent; left out when empty
  std::string SubDomain;   // the sub domain that serves an addon domain; left out when empty
  std::string DocumentRoot;
};

struct EmailInfo {
  std::string Login;
  std::string Email;
  std::int32_t Quota = 0;  // storage limit as the mail server reports it; 0 for none
};

// One mailbox's filter set; Path names its "filter.cache", from which restore finds the others.
struct Filter {
  std::string Email;
  std::string Path;
};

struct DBInfo {
  std::string Type;  // "mysql"
  std::string Name;
};

struct DBOptions {
  std::string DataDir;
  std::string Version;  // the server's own version text
  std::string MyCnfPath;
};

struct DBServer {
  std::string Host;
  std::string Type;  // always "mysql", MariaDB included
  std::string Port;
  DBOptions DbmsOpts;
};

struct Account {
  std::string Domain;  // main domain; empty when the account has none
  std::string HomeDir;
  std::vector<std::string> SubDomains;
  std::map<std::string, DomainInfo> DomainsData;  // by domain name
  std::vector<Filter> Filters;
  std::string Owner;
  std::vector<DBInfo> DBs;
  std::string Id;  // uid text, also the account's key in Meta::Accounts
  std::string Name;
  std::vector<std::string> AddonDomains;
  std::vector<EmailInfo> Emails;  // local mailboxes, then the main account's entry
  std::int32_t Gid = 0;
};

struct Meta {
  std::int64_t Timestamp = 0;  // Unix seconds when collection started
  std::vector<DBInfo> UnmappedDBs;
  std::map<std::string, Account> Accounts;  // by uid text
  VersionData CPanelVer;
  std::map<std::string, DBServer> DBServers;  // the one member "localhost"
};

void WriteJson(base::JsonWriter& w, const DomainInfo& d);
void WriteJson(base::JsonWriter& w, const EmailInfo& e);
void WriteJson(base::JsonWriter& w, const Filter& f);
void WriteJson(base::JsonWriter& w, const DBInfo& d);
void WriteJson(base::JsonWriter& w, const DBServer& s);
void WriteJson(base::JsonWriter& w, const Account& a);
void WriteJson(base::JsonWriter& w, const Meta& m);

// The document's compact JSON text.
std::string MarshalMeta(const Meta& meta);

// The document from its parsed JSON: absent members and nulls leave fields empty, unknown
// members are ignored, a value of the wrong type fails with "metadata: <member>: <what>".
base::Result<Meta> UnmarshalMeta(const nlohmann::json& doc);

}  // namespace agent::cpanel
