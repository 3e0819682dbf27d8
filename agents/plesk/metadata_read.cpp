// Reading the metadata document back.

#include <cstdint>
#include <nlohmann/json.hpp>

#include "agents/base/json_decode.h"
#include "agents/plesk/metadata.h"

namespace agent::plesk {
namespace {

using base::Error;
using Json = nlohmann::json;

// Reads the members of one JSON object into a record, keeping the first type error.
class Reader {
 public:
  // Only a reference to `object` is kept, so the JSON must outlive the reader. The calls return
  // the reader itself, so a whole record can be read in one chain that ends in Done().
  Reader(const Json& object, std::string record) : object_(object), record_(std::move(record)) {}

  // An absent key, a null or an earlier error leaves `out` as it was, so the caller's default
  // stands. The other member readers treat these cases the same way.
  Reader& Text(const char* key, std::string& out) {
    if (const Json* v = Member(key, "string", &Json::is_string)) out = v->get<std::string>();
    return *this;
  }
  Reader& Int(const char* key, std::int64_t& out) {
    // is_number_integer accepts both signed and unsigned storage but not floats, so 7 passes while
    // 7.0 is a type error.
    const Json* v = Member(key, "int64", &Json::is_number_integer);
    if (v == nullptr) return *this;
    // An unsigned past int64's range would wrap; Go refuses it as a type mismatch.
    if (v->is_number_unsigned() &&
        v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      // For example, 9223372036854775807 still fits, and 9223372036854775808 stops here. Negative
      // numbers are stored as signed and skip this check.
      err_ = base::JsonFieldTypeError(*v, record_ + "." + key, "int64");
      return *this;
    }
    out = v->get<std::int64_t>();
    return *this;
  }
  Reader& Bool(const char* key, bool& out) {
    if (const Json* v = Member(key, "bool", &Json::is_boolean)) out = v->get<bool>();
    return *this;
  }
  // A nested object given to `read`.
  template <typename F>
  Reader& Object(const char* key, F read) {
    // The nested reader has its own record name, so an error inside reads as, say, mailbox.quota,
    // without the outer record in front.
    if (const Json* v = Member(key, "object", &Json::is_object)) Keep(read(*v));
    return *this;
  }
  // An object keyed by text whose values `read` decodes.
  template <typename T, typename F>
  Reader& Keyed(const char* key, std::map<std::string, T>& out, F read) {
    // The type is checked here by hand and not through Member for each entry, because the keys are
    // data. Errors about an entry name `key`, not the entry's own key.
    const Json* v = Member(key, "map", &Json::is_object);
    if (v == nullptr) return *this;
    for (const auto& [k, item] : v->items()) {
      if (err_) break;
      if (!item.is_object()) {
        // A null entry is skipped without an error and gets no place in the map: {"5":null} yields
        // an empty map. Any other non-object is an error, which ends the loop on the next pass.
        if (!item.is_null()) err_ = base::JsonFieldTypeError(item, record_ + "." + key, "object");
        continue;
      }
      T value;
      Keep(read(item, value));
      // The entry is stored even when `read` failed. That does no harm, since the kept error makes
      // UnmarshalMetadata drop the whole result.
      out.emplace(k, std::move(value));
    }
    return *this;
  }
  Error Done() const { return err_; }

 private:
  const Json* Member(const char* key, const char* go_type, bool (Json::*is)() const noexcept) {
    // Once an error is set, every later lookup returns null, so the rest of a chain does nothing
    // and the first error is the one reported.
    if (err_) return nullptr;
    const auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    // `is` points to one of nlohmann's own type tests, while `go_type` serves only for the error
    // text.
    if (!((*it).*is)()) {
      err_ = base::JsonFieldTypeError(*it, record_ + "." + key, go_type);
      return nullptr;
    }
    return &*it;
  }
  void Keep(Error err) {
    if (!err_) err_ = std::move(err);
  }

  const Json& object_;
  std::string record_;
  Error err_;
};

Error ReadDomainInfo(const Json& o, DomainInfo& d) {
  return Reader(o, "domainInfo")
      .Text("documentRoot", d.DocumentRoot)
      .Text("homePath", d.HomePath)
      .Int("id", d.Id)
      .Text("name", d.Name)
      .Int("parentDomainId", d.ParentDomainId)
      .Text("subscription", d.Subscription)
      .Int("systemUserGID", d.SystemUserGID)
      .Text("systemUserLogin", d.SystemUserLogin)
      .Int("systemUserUID", d.SystemUserUID)
      .Text("vhostSystemPath", d.VhostSystemPath)
      .Done();
}

Error ReadDomain(const Json& o, Domain& d) {
  // The domain's own fields sit at the same level as "subdomains", so one object is read twice.
  // Errors in those fields are therefore reported under domainInfo. Subdomains are read with
  // ReadDomainInfo, so nesting stops at one level.
  if (Error err = ReadDomainInfo(o, d)) return err;
  return Reader(o, "domain").Keyed("subdomains", d.Subdomains, ReadDomainInfo).Done();
}

Error ReadMailbox(const Json& o, MailboxData& m) {
  return Reader(o, "mailboxData")
      .Text("antivir", m.Antivir)
      .Text("description", m.Description)
      .Int("domainId", m.DomainId)
      .Int("id", m.Id)
      .Object("mailbox",
              [&](const Json& box) {
                return Reader(box, "mailbox")
                    .Text("enabled", m.Enabled)
                    .Text("quota", m.Quota)
                    .Text("usage", m.Usage)
                    .Done();
              })
      .Text("name", m.Name)
      .Object(
          "password",
          [&](const Json& p) { return Reader(p, "password").Text("type", m.PasswordType).Done(); })
      .Done();
}

Error ReadDatabase(const Json& o, DatabaseInfo& d) {
  return Reader(o, "databaseInfo")
      .Int("defaultUserId", d.DefaultUserId)
      .Int("id", d.Id)
      .Text("name", d.Name)
      .Int("serverId", d.ServerId)
      .Text("type", d.Type)
      .Int("webspaceId", d.WebSpaceId)
      .Done();
}

Error ReadWebSpace(const Json& o, WebSpace& s) {
  // The reader is a named variable here because the databases step has to come between the chain
  // and Done().
  Reader r(o, "webspace");
  r.Text("name", s.Name)
      .Text("ownerId", s.OwnerId)
      .Text("status", s.Status)
      .Text("crDate", s.CrDate)
      .Text("dnsIpAddress", s.DnsIpAddress)
      .Keyed("domains", s.Domains, ReadDomain)
      .Text("guid", s.Guid)
      .Text("vendorGuid", s.VendorGuid)
      .Int("id", s.Id)
      .Keyed("mailboxes", s.Mailboxes, ReadMailbox)
      .Text("failure", s.Failure);
  // Databases is optional, and absence differs from emptiness: a missing or null member leaves it
  // unset, while {} gives an empty map. A value of the wrong type still reaches Keyed, which
  // reports it.
  if (const auto dbs = o.find("databases"); dbs != o.end() && !dbs->is_null()) {
    s.Databases.emplace();
    r.Keyed("databases", *s.Databases, ReadDatabase);
  }
  return r.Done();
}

Error ReadCustomer(const Json& o, Customer& c) {
  return Reader(o, "customer")
      .Text("type", c.Type)
      .Int("id", c.Id)
      .Text("pname", c.Pname)
      .Text("login", c.Login)
      .Text("guid", c.Guid)
      .Text("email", c.Email)
      .Text("cr_date", c.CrDate)
      .Int("parent_id", c.ParentId)
      .Text("parent_login", c.ParentLogin)
      .Keyed("webspaces", c.Webspaces, ReadWebSpace)
      .Bool("is_customer", c.IsCustomer)
      .Done();
}

Error ReadDbServer(const Json& o, DbServer& s) {
  return Reader(o, "dbServer")
      .Int("id", s.Id)
      .Text("admin", s.Admin)
      .Object("dbmsOptions",
              [&](const Json& d) {
                return Reader(d, "dbmsOptions")
                    .Text("datadir", s.Options.Datadir)
                    .Text("passwordPath", s.Options.PasswordPath)
                    .Text("version", s.Options.Version)
                    .Done();
              })
      .Int("dbNumber", s.DbNumber)
      .Text("host", s.Host)
      .Text("port", s.Port)
      .Text("status", s.Status)
      .Text("type", s.Type)
      .Bool("isLocal", s.IsLocal)
      .Done();
}

}  // namespace

base::Result<Metadata> UnmarshalMetadata(const Json& doc) {
  // Member lets null pass for nested values, but a document that is itself null is refused here.
  if (!doc.is_object()) return base::JsonValueTypeError(doc, "plesk.metadata");
  Metadata m;
  Error err = Reader(doc, "metadata")
                  .Int("timestamp", m.Timestamp)
                  .Keyed("customers", m.Customers, ReadCustomer)
                  .Object("plesk",
                          [&](const Json& p) {
                            return Reader(p, "plesk").Text("version", m.PleskVersion).Done();
                          })
                  .Keyed("dbServers", m.DbServers, ReadDbServer)
                  .Done();
  // A partly filled `m` is never handed out; the caller gets either the error or the full record.
  if (err) return err;
  return m;
}

}  // namespace agent::plesk
