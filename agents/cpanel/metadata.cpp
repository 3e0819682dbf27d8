/*
 * Converts a Meta to JSON text and builds one back from a parsed document. Writing goes down
 * through the WriteJson overloads. Reading alternates between two functions: Read looks up a
 * member and calls the FromJson overload for its type, and a record's FromJson calls Read again
 * for its own members. Errors travel up as exceptions, with Read adding the member's key at each
 * level, until UnmarshalMeta turns them into an error result.
 */
#include "agents/cpanel/metadata.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "agents/base/json_writer.h"

namespace agent::cpanel {

using base::JsonWriter;

namespace {

void WriteStrings(JsonWriter& w, const std::vector<std::string>& items) {
  w.List(items, [](JsonWriter& w, const std::string& s) { w.String(s); });
}

}  // namespace

void WriteJson(JsonWriter& w, const DomainInfo& d) {
  w.BeginObject();
  w.Key("owner").String(d.Owner);
  w.Key("type").String(d.Type);
  w.Key("user").String(d.User);
  // Leaving out an empty name loses nothing on the way back: Read skips a missing member and the
  // field stays as it was.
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
  w.Key("port").String(s.Port);
  // Written inline, while the reading side has a separate FromJson for DBOptions; a new option has
  // to be added in both places.
  w.Key("dbmsOptions").BeginObject();
  w.Key("datadir").String(s.DbmsOpts.DataDir);
  w.Key("version").String(s.DbmsOpts.Version);
  w.Key("myCnfPath").String(s.DbmsOpts.MyCnfPath);
  w.EndObject();
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Account& a) {
  w.BeginObject();
  w.Key("domain").String(a.Domain);
  w.Key("homeDir").String(a.HomeDir);
  w.Key("subDomains");
  WriteStrings(w, a.SubDomains);
  w.Key("domainsData").RecordMap(a.DomainsData);
  w.Key("filters").RecordList(a.Filters);
  w.Key("owner").String(a.Owner);
  w.Key("dbs").RecordList(a.DBs);
  w.Key("id").String(a.Id);
  w.Key("name").String(a.Name);
  w.Key("addonDomains");
  WriteStrings(w, a.AddonDomains);
  w.Key("emails").RecordList(a.Emails);
  w.Key("gid").Int(a.Gid);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Meta& m) {
  w.BeginObject();
  w.Key("timestamp").Int(m.Timestamp);
  w.Key("unmappedDBs").RecordList(m.UnmappedDBs);
  w.Key("accounts").RecordMap(m.Accounts);
  w.Key("cpanel").BeginObject().Key("version").String(m.CPanelVer.Version).EndObject();
  w.Key("dbServers").RecordMap(m.DBServers);
  w.EndObject();
}

std::string MarshalMeta(const Meta& meta) {
  JsonWriter w;
  WriteJson(w, meta);
  return w.Take();
}

namespace {

using Json = nlohmann::json;

// Reads the member `key` of `obj` into `out` when it is present and not null.
template <typename T>
void Read(const Json& obj, const char* key, T& out);

// get throws when the value is not a string, and the enclosing Read adds the key to that message.
void FromJson(const Json& j, std::string& out) { out = j.get<std::string>(); }
// An integer field: a number the type cannot hold is refused (the library would convert a float
// out of range with undefined behaviour, and wrap a large unsigned); a float in range is cut
// toward zero as before.
template <typename Int>
void FromJsonInt(const Json& j, Int& out, const char* type) {
  using Limits = std::numeric_limits<Int>;
  // A value that is not a number, such as a string, keeps this true and is refused by get<Int>()
  // at the end.
  bool in_range = true;
  if (j.is_number_unsigned()) {
    // The parser stores integers without a minus sign as unsigned, so 2147483648 for an int32 is
    // caught here, being above 2147483647.
    in_range = j.get<std::uint64_t>() <= static_cast<std::uint64_t>(Limits::max());
  } else if (j.is_number_integer()) {
    const auto v = j.get<std::int64_t>();
    in_range = v >= Limits::min() && v <= Limits::max();
  } else if (j.is_number_float()) {
    // -2^(bits-1) and 2^(bits-1) are exact doubles; NaN fails both tests.
    const double bound = std::ldexp(1.0, Limits::digits);
    // Cutting first matches the conversion: for int32, 2147483647.9 becomes 2147483647 and passes,
    // while 2147483648.0 equals the bound and is refused.
    const double v = std::trunc(j.get<double>());
    in_range = v >= -bound && v < bound;
  }
  if (!in_range) throw std::out_of_range("number " + j.dump() + " is out of range of " + type);
  out = j.get<Int>();
}
void FromJson(const Json& j, std::int32_t& out) { FromJsonInt(j, out, "int32"); }
void FromJson(const Json& j, std::int64_t& out) { FromJsonInt(j, out, "int64"); }
// The record overloads overwrite just the fields whose keys are present, and keys they do not ask
// for are ignored.
void FromJson(const Json& j, DomainInfo& d) {
  Read(j, "owner", d.Owner);
  Read(j, "type", d.Type);
  Read(j, "user", d.User);
  Read(j, "rootdomain", d.RootDomain);
  Read(j, "subdomain", d.SubDomain);
  Read(j, "documentroot", d.DocumentRoot);
}
void FromJson(const Json& j, EmailInfo& e) {
  Read(j, "login", e.Login);
  Read(j, "email", e.Email);
  Read(j, "quota", e.Quota);
}
void FromJson(const Json& j, Filter& f) {
  Read(j, "email", f.Email);
  Read(j, "path", f.Path);
}
void FromJson(const Json& j, DBInfo& d) {
  Read(j, "type", d.Type);
  Read(j, "name", d.Name);
}
void FromJson(const Json& j, DBOptions& o) {
  Read(j, "datadir", o.DataDir);
  Read(j, "version", o.Version);
  Read(j, "myCnfPath", o.MyCnfPath);
}
void FromJson(const Json& j, DBServer& s) {
  Read(j, "host", s.Host);
  Read(j, "type", s.Type);
  Read(j, "port", s.Port);
  Read(j, "dbmsOptions", s.DbmsOpts);
}
void FromJson(const Json& j, VersionData& v) { Read(j, "version", v.Version); }
void FromJson(const Json& j, Account& a) {
  Read(j, "domain", a.Domain);
  Read(j, "homeDir", a.HomeDir);
  Read(j, "subDomains", a.SubDomains);
  Read(j, "domainsData", a.DomainsData);
  Read(j, "filters", a.Filters);
  Read(j, "owner", a.Owner);
  Read(j, "dbs", a.DBs);
  Read(j, "id", a.Id);
  Read(j, "name", a.Name);
  Read(j, "addonDomains", a.AddonDomains);
  Read(j, "emails", a.Emails);
  Read(j, "gid", a.Gid);
}
template <typename T>
void FromJson(const Json& j, std::vector<T>& out) {
  if (!j.is_array()) throw std::invalid_argument("not an array");
  out.clear();
  // Unlike a null member, a null element is not skipped: [null] fails for strings and records
  // alike.
  for (const Json& item : j) FromJson(item, out.emplace_back());
}
template <typename T>
void FromJson(const Json& j, std::map<std::string, T>& out) {
  if (!j.is_object()) throw std::invalid_argument("not an object");
  out.clear();
  // out[key] creates a default entry before it is filled, so {} is enough for a record. The map
  // key is not added to errors: a bad gid in one account reads "accounts: gid: ...", without
  // naming the account.
  for (const auto& [key, item] : j.items()) FromJson(item, out[key]);
}

// Keep this definition below the FromJson overloads. For an integer or a vector of strings,
// argument-dependent lookup does not search this namespace, so the call below finds only the
// overloads declared before this point.
template <typename T>
void Read(const Json& obj, const char* key, T& out) {
  if (!obj.is_object()) throw std::invalid_argument("not an object");
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  try {
    FromJson(*it, out);
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string(key) + ": " + e.what());
  }
}

}  // namespace

// A missing or null top-level member is no error, so {} gives a default Meta, while [] fails with
// "metadata: not an object". On failure the partly filled Meta is discarded.
base::Result<Meta> UnmarshalMeta(const Json& doc) {
  Meta m;
  try {
    Read(doc, "timestamp", m.Timestamp);
    Read(doc, "unmappedDBs", m.UnmappedDBs);
    Read(doc, "accounts", m.Accounts);
    Read(doc, "cpanel", m.CPanelVer);
    Read(doc, "dbServers", m.DBServers);
  } catch (const std::exception& e) {
    return base::NewError(std::string("metadata: ") + e.what());
  }
  return m;
}

}  // namespace agent::cpanel
