/*
 * Writes a Meta and everything below it as one JSON object. MarshalMeta creates the writer and
 * calls the WriteJson overload for Meta, which works down through accounts, servers and their
 * records, with small templates carrying the lists and maps. Object keys follow the order of the
 * calls, so moving a line changes the output.
 */
#include "agents/cpanel/meta.h"

#include "agents/base/json_writer.h"

namespace agent::cpanel {

using base::JsonWriter;

namespace {

void WriteStrings(JsonWriter& w, const std::vector<std::string>& items) {
  w.List(items, [](JsonWriter& w, const std::string& s) { w.String(s); });
}

// The inner call depends on T, so each record type gets its own WriteJson overload; a new type
// needs one before it can go in a list.
template <typename T>
void WriteRecords(JsonWriter& w, const std::vector<T>& items) {
  w.List(items, [](JsonWriter& w, const T& item) { WriteJson(w, item); });
}

template <typename T>
void WriteKeyed(JsonWriter& w, const std::map<std::string, T>& items) {
  w.Map(items, [](JsonWriter& w, const T& item) { WriteJson(w, item); });
}

}  // namespace

// The root domain and subdomain are left out when empty; an empty owner or document root is still
// written as "".
void WriteJson(JsonWriter& w, const DomainInfo& d) {
  w.BeginObject();
  w.Key("owner").String(d.Owner);
  w.Key("type").String(d.Type);
  w.Key("user").String(d.User);
  if (!d.RootDomain.empty()) w.Key("rootdomain").String(d.RootDomain);
  if (!d.SubDomain.empty()) w.Key("subdomain").String(d.SubDomain);
  w.Key("documentroot").String(d.DocumentRoot);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const EmailInfo& e) {
  w.BeginObject();
  w.Key("login").String(e.Login);
  w.Key("email").String(e.Email);
  w.Key("quota").Int(e.Quota);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Filter& f) {
  w.BeginObject();
  w.Key("email").String(f.Email);
  w.Key("path").String(f.Path);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const DBInfo& d) {
  w.BeginObject();
  w.Key("type").String(d.Type);
  w.Key("name").String(d.Name);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const DBServer& s) {
  w.BeginObject();
  w.Key("host").String(s.Host);
  w.Key("type").String(s.Type);
  // The port is held as text, so 3306 is written as "3306", in quotes.
  w.Key("port").String(s.Port);
  w.Key("dbmsOptions").BeginObject();
  w.Key("datadir").String(s.DbmsOpts.DataDir);
  w.Key("version").String(s.DbmsOpts.Version);
  w.Key("myCnfPath").String(s.DbmsOpts.MyCnfPath);
  // Closes dbmsOptions; the next call closes the server.
  w.EndObject();
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Account& a) {
  w.BeginObject();
  w.Key("domain").String(a.Domain);
  w.Key("homeDir").String(a.HomeDir);
  // A key has to be followed by exactly one value, here the array that the helper writes.
  w.Key("subDomains");
  WriteStrings(w, a.SubDomains);
  w.Key("domainsData");
  WriteKeyed(w, a.DomainsData);
  w.Key("filters");
  WriteRecords(w, a.Filters);
  w.Key("owner").String(a.Owner);
  w.Key("dbs");
  WriteRecords(w, a.DBs);
  w.Key("id").String(a.Id);
  w.Key("name").String(a.Name);
  w.Key("addonDomains");
  WriteStrings(w, a.AddonDomains);
  w.Key("emails");
  WriteRecords(w, a.Emails);
  w.Key("gid").Int(a.Gid);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Meta& m) {
  w.BeginObject();
  w.Key("timestamp").Int(m.Timestamp);
  w.Key("unmappedDBs");
  WriteRecords(w, m.UnmappedDBs);
  w.Key("accounts");
  WriteKeyed(w, m.Accounts);
  w.Key("cpanel").BeginObject().Key("version").String(m.CPanelVer.Version).EndObject();
  w.Key("dbServers");
  WriteKeyed(w, m.DBServers);
  w.EndObject();
}

std::string MarshalMeta(const Meta& meta) {
  JsonWriter w;
  WriteJson(w, meta);
  return w.Take();
}

}  // namespace agent::cpanel
