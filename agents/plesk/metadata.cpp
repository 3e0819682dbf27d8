/*
 * Serializes the metadata structs to one compact JSON text. MarshalMetadata owns the only writer
 * and hands it down by reference: each WriteJson overload opens its object, appends its members
 * and closes it again, and maps of records go through the writer's RecordMap. Nothing is sorted
 * here, so the order of the calls is the order of the members in the output, and moving a line
 * changes the document.
 */
#include "agents/plesk/metadata.h"

#include "agents/base/json_writer.h"

namespace agent::plesk {

using base::JsonWriter;

namespace {

// The key is written in both cases, so an empty value still shows as a member holding null instead
// of "" or no member.
void TextOrNull(JsonWriter& w, const char* key, const std::string& value) {
  w.Key(key);
  value.empty() ? w.Null() : w.String(value);
}

// Zero doubles as "not set": a GID of 2002 is written as 2002, a GID of 0 as null.
void IntOrNull(JsonWriter& w, const char* key, std::int64_t value) {
  w.Key(key);
  value == 0 ? w.Null() : w.Int(value);
}

// Opens and closes no object itself, so that the Domain overload can append "subdomains" to the
// same object after these members.
void WriteDomainMembers(JsonWriter& w, const DomainInfo& d) {
  TextOrNull(w, "documentRoot", d.DocumentRoot);
  TextOrNull(w, "homePath", d.HomePath);
  w.Key("id").Int(d.Id);
  w.Key("name").String(d.Name);
  w.Key("parentDomainId").Int(d.ParentDomainId);
  w.Key("subscription").String(d.Subscription);
  IntOrNull(w, "systemUserGID", d.SystemUserGID);
  TextOrNull(w, "systemUserLogin", d.SystemUserLogin);
  IntOrNull(w, "systemUserUID", d.SystemUserUID);
  TextOrNull(w, "vhostSystemPath", d.VhostSystemPath);
}

}  // namespace

void WriteJson(JsonWriter& w, const DomainInfo& d) {
  w.BeginObject();
  WriteDomainMembers(w, d);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Domain& d) {
  w.BeginObject();
  WriteDomainMembers(w, d);
  // A site without subdomains gets no member at all, neither null nor an empty object.
  if (!d.Subdomains.empty()) {
    w.Key("subdomains").RecordMap(d.Subdomains);
  }
  w.EndObject();
}

void WriteJson(JsonWriter& w, const MailboxData& m) {
  w.BeginObject();
  w.Key("antivir").String(m.Antivir);
  w.Key("description").String(m.Description);
  w.Key("domainId").Int(m.DomainId);
  w.Key("id").Int(m.Id);
  // The struct is flat; this nested object and the "password" one below exist only in the JSON
  // form.
  w.Key("mailbox").BeginObject();
  w.Key("enabled").String(m.Enabled);
  w.Key("quota").String(m.Quota);
  w.Key("usage").String(m.Usage);
  w.EndObject();
  w.Key("name").String(m.Name);
  w.Key("password").BeginObject();
  w.Key("type").String(m.PasswordType);
  // The array is written empty for every account, because MailboxData has no field for a password
  // value.
  w.Key("value").BeginArray().EndArray();
  w.EndObject();
  w.EndObject();
}

void WriteJson(JsonWriter& w, const DatabaseInfo& d) {
  w.BeginObject();
  w.Key("defaultUserId").Int(d.DefaultUserId);
  w.Key("id").Int(d.Id);
  w.Key("name").String(d.Name);
  w.Key("serverId").Int(d.ServerId);
  w.Key("type").String(d.Type);
  w.Key("webspaceId").Int(d.WebSpaceId);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const WebSpace& s) {
  w.BeginObject();
  w.Key("name").String(s.Name);
  w.Key("ownerId").String(s.OwnerId);
  w.Key("status").String(s.Status);
  w.Key("crDate").String(s.CrDate);
  w.Key("databases");
  // An unset optional gives null; a map that is set goes to RecordMap even if it holds no entry.
  if (s.Databases) {
    w.RecordMap(*s.Databases);
  } else {
    w.Null();
  }
  w.Key("dnsIpAddress").String(s.DnsIpAddress);
  w.Key("domains").RecordMap(s.Domains);
  w.Key("guid").String(s.Guid);
  w.Key("vendorGuid").String(s.VendorGuid);
  w.Key("id").Int(s.Id);
  w.Key("mailboxes").RecordMap(s.Mailboxes);
  if (!s.Failure.empty()) w.Key("failure").String(s.Failure);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Customer& c) {
  w.BeginObject();
  w.Key("type").String(c.Type);
  w.Key("id").Int(c.Id);
  w.Key("pname").String(c.Pname);
  w.Key("login").String(c.Login);
  w.Key("guid").String(c.Guid);
  w.Key("email").String(c.Email);
  w.Key("cr_date").String(c.CrDate);
  w.Key("parent_id").Int(c.ParentId);
  TextOrNull(w, "parent_login", c.ParentLogin);
  w.Key("webspaces").RecordMap(c.Webspaces);
  w.Key("is_customer").Bool(c.IsCustomer);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const DbServer& s) {
  w.BeginObject();
  w.Key("id").Int(s.Id);
  w.Key("admin").String(s.Admin);
  // The object is opened whatever the options hold, so a server with none of the three gives
  // "dbmsOptions":{}.
  w.Key("dbmsOptions").BeginObject();
  if (!s.Options.Datadir.empty()) w.Key("datadir").String(s.Options.Datadir);
  if (!s.Options.PasswordPath.empty()) w.Key("passwordPath").String(s.Options.PasswordPath);
  if (!s.Options.Version.empty()) w.Key("version").String(s.Options.Version);
  w.EndObject();
  w.Key("dbNumber").Int(s.DbNumber);
  w.Key("host").String(s.Host);
  w.Key("port").String(s.Port);
  w.Key("status").String(s.Status);
  w.Key("type").String(s.Type);
  w.Key("isLocal").Bool(s.IsLocal);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Metadata& m) {
  w.BeginObject();
  w.Key("timestamp").Int(m.Timestamp);
  w.Key("customers").RecordMap(m.Customers);
  // The version is a plain field of Metadata but sits one level deeper in the document:
  // "plesk":{"version":...}.
  w.Key("plesk").BeginObject().Key("version").String(m.PleskVersion).EndObject();
  w.Key("dbServers").RecordMap(m.DbServers);
  w.EndObject();
}

// The text is taken only after WriteJson has closed the outermost object.
std::string MarshalMetadata(const Metadata& metadata) {
  JsonWriter w;
  WriteJson(w, metadata);
  return w.Take();
}

}  // namespace agent::plesk
