#pragma once
// The Plesk metadata document: every account with its webspaces, sites, mail accounts and
// databases, and the database servers. `freeze` writes it as "metadata.json" in the metadata
// archive; the restore reads it back, so its JSON form is fixed byte for byte: compact, members in
// the order of the fields below, keyed objects in byte order of their keys ("10" before "9"),
// <, > and & escaped as \u003c \u003e \u0026 (base::JsonWriter). Members noted "or null" are
// written as null when empty (zero). Field names are those of the document. Plain values.

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agents/base/result.h"

namespace agent::base {
class JsonWriter;
}

namespace agent::plesk {

// A site: the members of a subdomain, and those of a site with its subdomains.
struct DomainInfo {
  std::string DocumentRoot;  // or null
  std::string HomePath;      // or null
  std::int64_t Id = 0;
  std::string Name;
  std::int64_t ParentDomainId = 0;  // the webspace's id for a subdomain, else 0
  std::string Subscription;         // the webspace's name
  std::int64_t SystemUserGID = 0;   // or null
  std::string SystemUserLogin;      // or null
  std::int64_t SystemUserUID = 0;   // or null
  std::string VhostSystemPath;      // or null
};

struct Domain : DomainInfo {
  std::map<std::string, DomainInfo> Subdomains;  // left out when empty
};

struct MailboxData {
  std::string Antivir;
  std::string Description;
  std::int64_t DomainId = 0;
  std::int64_t Id = 0;
  std::string Enabled;  // "mailbox": {"enabled", "quota", "usage"}
  std::string Quota;    // decimal text
  std::string Usage;    // decimal text
  std::string Name;
  std::string PasswordType;  // "password": {"type", "value": []}; values are never stored
};

struct DatabaseInfo {
  std::int64_t DefaultUserId = 0;
  std::int64_t Id = 0;
  std::string Name;
  std::int64_t ServerId = 0;
  std::string Type;
  std::int64_t WebSpaceId = 0;
};

struct WebSpace {
  std::string Name;
  std::string OwnerId;
  std::string Status;
  std::string CrDate;
  std::optional<std::map<std::string, DatabaseInfo>> Databases;  // null when none
  std::string DnsIpAddress;
  std::map<std::string, Domain> Domains;
  std::string Guid;
  std::string VendorGuid;
  std::int64_t Id = 0;
  std::map<std::string, MailboxData> Mailboxes;
  std::string Failure;  // why the webspace could not be read; left out when empty
};

struct Customer {
  std::string Type;  // "admin", "reseller" or "client"
  std::int64_t Id = 0;
  std::string Pname;
  std::string Login;
  std::string Guid;
  std::string Email;
  std::string CrDate;
  std::int64_t ParentId = 0;
  std::string ParentLogin;  // or null
  std::map<std::string, WebSpace> Webspaces;
  bool IsCustomer = false;
};

struct DbmsOptions {
  std::string Datadir;  // each left out when empty
  std::string PasswordPath;
  std::string Version;
};

struct DbServer {
  std::int64_t Id = 0;
  std::string Admin;
  DbmsOptions Options;
  std::int64_t DbNumber = 0;
  std::string Host;
  std::string Port;
  std::string Status;
  std::string Type;
  bool IsLocal = false;
};

struct Metadata {
  std::int64_t Timestamp = 0;  // Unix seconds when the collection started
  std::map<std::string, Customer> Customers;
  std::string PleskVersion;  // "plesk": {"version"}
  std::map<std::string, DbServer> DbServers;
};

void WriteJson(base::JsonWriter& w, const DomainInfo& d);
void WriteJson(base::JsonWriter& w, const Domain& d);
void WriteJson(base::JsonWriter& w, const MailboxData& m);
void WriteJson(base::JsonWriter& w, const DatabaseInfo& d);
void WriteJson(base::JsonWriter& w, const WebSpace& s);
void WriteJson(base::JsonWriter& w, const Customer& c);
void WriteJson(base::JsonWriter& w, const DbServer& s);
void WriteJson(base::JsonWriter& w, const Metadata& m);

// The document read back (a restore): members found by exact name, absent and null members
// leave their field empty, unknown members are ignored; a member of another type fails with
// the JSON reader's error naming it.
base::Result<Metadata> UnmarshalMetadata(const nlohmann::json& doc);

// The document's compact JSON text.
std::string MarshalMetadata(const Metadata& metadata);

}  // namespace agent::plesk
