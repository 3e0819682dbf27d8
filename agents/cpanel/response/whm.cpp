/*
 * Decodes whmapi1 replies and the profile file into records. A reply passes through Envelope,
 * which parses the text and reads the reason; then the data member is decoded, and only then does
 * Check judge the reason. A type error is thus reported ahead of a reason other than OK, and
 * output gathered before a failure is dropped by the public functions. Pointers from Find lead
 * into the parsed document, so each function keeps that document alive while it reads. The profile
 * file has no envelope and skips the reason check.
 */
#include "agents/cpanel/response/whm.h"

#include <fmt/format.h>

#include "agents/cpanel/response/internal/json_decode.h"

namespace agent::cpanel::whm {
namespace {

using base::Error;
using response_internal::DecodeInt;
using response_internal::DecodeIntOrString;
using response_internal::DecodeString;
using response_internal::DecodeStrings;
using response_internal::ExpectObject;
using response_internal::Find;
using response_internal::Json;
using response_internal::Path;

// Leaves the enclosing function or lambda with the error, if there is one. The do-while makes it a
// single statement, so it can follow an if without braces. Commas in the argument must lie inside
// parentheses, as they do in the calls that pass a lambda.
#define RETURN_IF_ERROR(expr)             \
  do {                                    \
    if (Error err_ = (expr)) return err_; \
  } while (false)

Error DecodeMetadata(const Json& doc, const Path& path, ResponseMetadata& out) {
  const Json* meta = Find(doc, "metadata");
  RETURN_IF_ERROR(ExpectObject(meta, path.Member("metadata")));
  // Without metadata the reason stays empty, which Check later treats as a failure.
  if (meta != nullptr) {
    RETURN_IF_ERROR(DecodeString(*meta, "reason", path.Member("metadata"), out.Metadata.Reason));
  }
  return {};
}

// The parsed top-level object and its envelope.
Error Envelope(std::string_view output, const Path& path, Json& doc, ResponseMetadata& meta) {
  auto parsed = response_internal::Parse(output);
  if (!parsed) return parsed.error();
  doc = std::move(*parsed);
  // A top-level null passes here and then has no members, so it ends as a failure with an empty
  // reason.
  RETURN_IF_ERROR(ExpectObject(&doc, path));
  return DecodeMetadata(doc, path, meta);
}

// Calls `each` for every element of the array member `name` (null elements included as empty
// objects); the member must be an array when present.
template <typename Fn>
Error ForEachObject(const Json& object, std::string_view name, const Path& path, Fn each) {
  const Json* list = Find(object, name);
  if (list == nullptr) return {};
  const Path member = path.Member(name);
  if (!list->is_array()) return ExpectObject(list, member);
  // One shared object serves each null element, so acct:[null] gives one account with empty
  // fields.
  static const Json kEmpty = Json::object();
  for (const Json& item : *list) {
    if (!item.is_null() && !item.is_object()) return ExpectObject(&item, member);
    RETURN_IF_ERROR(each(item.is_null() ? kEmpty : item, member));
  }
  return {};
}

Error DecodeAccount(const Json& o, const Path& p, Account& a) {
  RETURN_IF_ERROR(DecodeString(o, "email", p, a.Email));
  RETURN_IF_ERROR(DecodeString(o, "mailbox_format", p, a.MailboxFormat));
  RETURN_IF_ERROR(DecodeString(o, "owner", p, a.Owner));
  RETURN_IF_ERROR(DecodeString(o, "domain", p, a.Domain));
  RETURN_IF_ERROR(DecodeString(o, "user", p, a.User));
  return DecodeString(o, "uid", p, a.UID);
}

Error DecodeAccounts(const Json& data, const Path& p, std::vector<Account>& out) {
  return ForEachObject(data, "acct", p, [&](const Json& item, const Path& member) {
    // Each account is appended only once decoded in full; those before a bad one stay in the list,
    // which the callers then discard.
    Account a;
    RETURN_IF_ERROR(DecodeAccount(item, member, a));
    out.push_back(std::move(a));
    return Error();
  });
}

Error DecodeMysql(const Json& o, const Path& p, Mysql& m) {
  RETURN_IF_ERROR(DecodeIntOrString(o, "active", p, m.Active));
  RETURN_IF_ERROR(DecodeInt(o, "is_localhost_profile", p, m.IsLocalhostProfile));
  RETURN_IF_ERROR(DecodeString(o, "mysql_host", p, m.Host));
  RETURN_IF_ERROR(DecodeString(o, "mysql_port", p, m.Port));
  RETURN_IF_ERROR(DecodeString(o, "mysql_user", p, m.User));
  return DecodeString(o, "mysql_pass", p, m.Password);
}

Error DecodeProfiles(const Json& object, const Path& p, std::map<std::string, Mysql>& out) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    const Path member = p.members.empty() ? Path{p.type, it.key()} : p.Member(it.key());
    RETURN_IF_ERROR(ExpectObject(&*it, member));
    Mysql m;
    // A null profile still gets an entry, with Active 0 and empty texts.
    if (it->is_object()) RETURN_IF_ERROR(DecodeMysql(*it, member, m));
    out[it.key()] = std::move(m);
  }
  return {};
}

// Holds what three kinds of reply may carry, so one decoder serves them all. The qualified
// whm::Payload is needed because the member of that name hides the type.
struct ResponseData {
  std::string Version;            // "version"
  whm::Payload Payload;           // "payload"
  std::vector<Account> Accounts;  // "acct"
};

// The "data" member of a `response` reply, decoded whole as the reply type asks.
Error DecodeResponseData(const Json& doc, const Path& path, ResponseData& out) {
  const Json* data = Find(doc, "data");
  const Path p = path.Member("data");
  RETURN_IF_ERROR(ExpectObject(data, p));
  if (data == nullptr) return {};
  // The parts are all decoded whichever one is wanted, so a wrong type in acct also fails a caller
  // that asks for the version.
  RETURN_IF_ERROR(DecodeString(*data, "version", p, out.Version));
  RETURN_IF_ERROR(ForEachObject(*data, "payload", p, [&](const Json& item, const Path& member) {
    std::map<std::string, std::string> record;
    for (auto it = item.begin(); it != item.end(); ++it) {
      std::string value;
      RETURN_IF_ERROR(DecodeString(item, it.key(), member, value));
      // A null value keeps its key with an empty text; a number such as 12 has already failed as
      // not a string.
      record[it.key()] = std::move(value);
    }
    out.Payload.push_back(std::move(record));
    return Error();
  }));
  return DecodeAccounts(*data, p, out.Accounts);
}

Error DecodeResponse(std::string_view output, ResponseData& out) {
  const Path path{"whm.response", ""};
  Json doc;
  ResponseMetadata meta;
  RETURN_IF_ERROR(Envelope(output, path, doc, meta));
  RETURN_IF_ERROR(DecodeResponseData(doc, path, out));
  return meta.Check();
}

// The "data" object of a reply other than `response`.
Error DataObject(const Json& doc, const Path& path, const Json*& data) {
  // Callers must test the pointer after success: an absent or null data is no error and leaves
  // nullptr.
  data = Find(doc, "data");
  return ExpectObject(data, path.Member("data"));
}

}  // namespace

Error ResponseMetadata::Check() const {
  if (Metadata.Reason == "OK") return {};
  // An empty reason still makes an error, so callers must test the error itself and not its text.
  return base::NewError(Metadata.Reason);
}

Error NewResponseMetadata(std::string_view output) {
  const Path path{"whm.responseMetadata", ""};
  Json doc;
  ResponseMetadata meta;
  // Only a decoding failure gets the prefix; the reason below is returned bare.
  if (Error err = Envelope(output, path, doc, meta)) {
    return Wrap(err, "NewResponseMetadata Unmarshal failed");
  }
  return meta.Check();
}

base::Result<std::vector<Account>> NewAccounts(std::string_view output) {
  ResponseData data;
  RETURN_IF_ERROR(DecodeResponse(output, data));
  return std::move(data.Accounts);
}

base::Result<std::string> NewVersion(std::string_view output) {
  ResponseData data;
  RETURN_IF_ERROR(DecodeResponse(output, data));
  return std::move(data.Version);
}

base::Result<Payload> NewPayload(std::string_view output) {
  const Path path{"whm.response", ""};
  Json doc;
  ResponseMetadata meta;
  ResponseData data;
  // The steps of DecodeResponse are written out so that the prefix goes on decoding errors but not
  // on the reason.
  Error err = Envelope(output, path, doc, meta);
  if (!err) err = DecodeResponseData(doc, path, data);
  if (err) return Wrap(err, "NewPayload Unmarshal failed");
  RETURN_IF_ERROR(meta.Check());
  return std::move(data.Payload);
}

base::Result<Account> NewAccountSummary(std::string_view output) {
  const Path path{"whm.getAccountSummary", ""};
  Json doc;
  ResponseMetadata meta;
  RETURN_IF_ERROR(Envelope(output, path, doc, meta));
  const Json* data = nullptr;
  RETURN_IF_ERROR(DataObject(doc, path, data));
  std::vector<Account> accounts;
  if (data != nullptr) RETURN_IF_ERROR(DecodeAccounts(*data, path.Member("data"), accounts));
  RETURN_IF_ERROR(meta.Check());
  // Tested after the reason, so a refused request reports its reason and not a missing account.
  if (accounts.size() != 1) return base::NewError("account for domain not found");
  return std::move(accounts.front());
}

base::Result<std::map<std::string, std::vector<DomainInfo>>> NewDomainInfo(
    std::string_view output) {
  const Path path{"whm.getDomainInfo", ""};
  Json doc;
  ResponseMetadata meta;
  RETURN_IF_ERROR(Envelope(output, path, doc, meta));
  const Json* data = nullptr;
  RETURN_IF_ERROR(DataObject(doc, path, data));
  std::map<std::string, std::vector<DomainInfo>> by_user;
  if (data != nullptr) {
    RETURN_IF_ERROR(
        ForEachObject(*data, "domains", path.Member("data"), [&](const Json& item, const Path& p) {
          DomainInfo d;
          RETURN_IF_ERROR(DecodeString(item, "docroot", p, d.DocRoot));
          RETURN_IF_ERROR(DecodeString(item, "domain", p, d.DomainName));
          RETURN_IF_ERROR(DecodeString(item, "domain_type", p, d.Type));
          RETURN_IF_ERROR(DecodeString(item, "parent_domain", p, d.ParentDomain));
          RETURN_IF_ERROR(DecodeString(item, "user", p, d.CpanelUser));
          RETURN_IF_ERROR(DecodeString(item, "user_owner", p, d.Owner));
          // The key is copied into the map before push_back moves the record, so the user name is
          // intact when it is looked up. A domain without a user is filed under the empty name.
          by_user[d.CpanelUser].push_back(std::move(d));
          return Error();
        }));
  }
  RETURN_IF_ERROR(meta.Check());
  return by_user;
}

base::Result<std::vector<std::string>> NewListPopsFor(std::string_view output) {
  const Path path{"whm.listPopsForResponse", ""};
  Json doc;
  ResponseMetadata meta;
  RETURN_IF_ERROR(Envelope(output, path, doc, meta));
  const Json* data = nullptr;
  RETURN_IF_ERROR(DataObject(doc, path, data));
  std::vector<std::string> pops;
  if (data != nullptr) RETURN_IF_ERROR(DecodeStrings(*data, "pops", path.Member("data"), pops));
  RETURN_IF_ERROR(meta.Check());
  return pops;
}

base::Result<Mysql> NewMySqlServer(std::string_view output) {
  const Path path{"whm.remoteMySQLProfile", ""};
  Json doc;
  ResponseMetadata meta;
  RETURN_IF_ERROR(Envelope(output, path, doc, meta));
  const Json* data = nullptr;
  RETURN_IF_ERROR(DataObject(doc, path, data));
  std::map<std::string, Mysql> profiles;
  if (data != nullptr) RETURN_IF_ERROR(DecodeProfiles(*data, path.Member("data"), profiles));
  RETURN_IF_ERROR(meta.Check());
  // The map is walked in name order, so of two active profiles a and b, a is returned. Active 2
  // does not match.
  for (auto& [name, profile] : profiles) {
    if (profile.Active == 1) return std::move(profile);
  }
  return base::NewError("there is no active mysql server");
}

base::Result<std::map<std::string, Mysql>> NewMysqlProfiles(std::string_view text) {
  auto doc = response_internal::Parse(text);
  if (!doc) return doc.error();
  const Path path{"map[string]whm.Mysql", ""};
  RETURN_IF_ERROR(ExpectObject(&*doc, path));
  std::map<std::string, Mysql> profiles;
  // The text null passes the check above and gives an empty map.
  if (doc->is_object()) RETURN_IF_ERROR(DecodeProfiles(*doc, path, profiles));
  return profiles;
}

}  // namespace agent::cpanel::whm
