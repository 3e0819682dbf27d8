/*
 * Turns the JSON text of a restore request into a map of entries per account, checks those entries
 * against the backup's metadata, and works out which databases the backup must supply. Decoding
 * runs from the whole document to each entry and then to each field, and the first error ends it,
 * so a caller gets a complete request or none. Validation needs a decoded request and rewrites its
 * file paths in place. Collecting database names only reads, and passes over accounts the metadata
 * lacks, so it also works on a request that was not validated.
 */
#include "agents/cpanel/restore_request.h"

#include <algorithm>
#include <set>

#include "agents/base/json_decode.h"
#include "agents/base/path.h"
#include "agents/base/strings.h"
#include "agents/base/text_format.h"
#include "agents/restoreenv/file_recovery.h"
#include "agents/restoreenv/request_fields.h"

namespace agent::cpanel {
namespace {

using base::Error;
using base::NewError;
using Json = nlohmann::json;
using restoreenv::DecodeRequestField;
using restoreenv::RequestFieldError;

// Empty text is not a number, so an empty key sorts with the non-numeric ones. Length is not
// limited, since no caller converts the digits to an integer.
bool IsDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decodes `raw` into `target`; null leaves the target as it is.
Error DecodeRequestField(const Json& raw, std::vector<std::string>& target, std::string_view key) {
  if (raw.is_null()) return {};
  if (!raw.is_array()) return RequestFieldError(key, raw);
  // Filled aside and moved in at the end, so a list that fails halfway, such as ["a",1], leaves
  // `target` untouched.
  std::vector<std::string> out;
  out.reserve(raw.size());
  for (const Json& item : raw) {
    if (!item.is_string()) return RequestFieldError(key, raw);
    out.push_back(item.get<std::string>());
  }
  target = std::move(out);
  return {};
}

// The suffix ends up in database names that are also used as SQL identifiers and paths.
bool IsPlainIdentifier(std::string_view s) {
  // An empty text passes, so an empty suffix is accepted.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Error ProcessField(AccountParams& p, const std::string& key, const Json& raw) {
  OptionalList* list = nullptr;
  if (key == "domains") list = &p.Domains;
  if (key == "files") list = &p.Files;
  if (key == "mailboxes") list = &p.Mailboxes;
  if (key == "databases") list = &p.Databases;
  if (key == "filters") list = &p.Filters;
  if (key == "forwarders") list = &p.Forwarders;
  if (list != nullptr) {
    // Set before decoding, because the decoder returns early on null: "domains":null thus ends as
    // a set, empty list, the same as [], and not as an absent one.
    list->emplace();
    if (Error err = DecodeRequestField(raw, **list, key)) return err;
    if (list == &p.Files) {
      if (Error err = VerifyFilesRestoreArg(*p.Files)) return err;
      return restoreenv::RefuseRepeatedPaths(key, *p.Files);
    }
    // Each of these is dropped and made again on the host; a second pass would start over the
    // first one's work (a database's run lock is already its own by then).
    if (list == &p.Databases || list == &p.Mailboxes || list == &p.Domains) {
      return restoreenv::RefuseRepeatedNames(key, **list);
    }
    // Filters and forwarders may name the same item twice.
    return {};
  }
  if (key == "delete_emails") return DecodeRequestField(raw, p.DeleteEmails, key);
  if (key == "delete_files") return DecodeRequestField(raw, p.DeleteFiles, key);
  if (key == "skip_databases") return DecodeRequestField(raw, p.SkipAccountDBs, key);
  if (key == "skip_home_dir") return DecodeRequestField(raw, p.SkipHomeDir, key);
  // Two spellings of one flag; when both carry a value, the one decoded later stands.
  if (key == "recover_database_users" || key == "recover_users") {
    return DecodeRequestField(raw, p.RecoverDbUsers, key);
  }
  if (key == "new_ip") return DecodeRequestField(raw, p.NewIP, key);
  if (key == "new_username") return DecodeRequestField(raw, p.NewUsername, key);
  if (key == "database_suffix") {
    if (Error err = DecodeRequestField(raw, p.DatabaseSuffix, key)) return err;
    // The value is already stored when it is checked; on an error the caller drops the whole
    // entry, so a refused suffix does not get out.
    if (!IsPlainIdentifier(p.DatabaseSuffix)) return RequestFieldError(key, raw);
    return {};
  }
  // Keys are compared exactly, so "Files" ends here although "files" is known.
  return NewError("wrong format of account parameters received: " + key);
}

// "<name><text>" for the first requested name outside `has`.
Error CheckNames(const std::vector<std::string>& requested, const std::set<std::string>& has,
                 std::string_view text) {
  for (const std::string& name : requested) {
    // Names are tried in the order of the request, so the error names the first missing one the
    // user wrote.
    if (!has.contains(name)) return NewError(name + std::string(text));
  }
  return {};
}

Error ValidateDatabases(const std::vector<DBInfo>& dbs, const std::vector<std::string>& requested) {
  // Callers come here only with at least one requested name, so an empty `dbs` is always a failed
  // lookup; it gets its own message instead of blaming a single name.
  if (dbs.empty()) return NewError("account has no databases");
  std::set<std::string> has;
  for (const DBInfo& db : dbs) has.insert(db.Name);
  return CheckNames(requested, has, " database not found in account");
}

// False for an absent list and for an empty one: neither holds a name to look up.
bool HasElements(const OptionalList& list) { return list.has_value() && !list->empty(); }

Error ValidateUnmapped(base::FileSystem& fs, const std::string& mount_point, AccountParams& p,
                       const Meta& meta) {
  // Tests whether the lists are set, not whether they are filled, so even "mailboxes":[] is
  // refused for the unmapped entry.
  if (p.Domains || p.Filters || p.Forwarders || p.Mailboxes) {
    return NewError("unmapped recovery request can only contain databases or files");
  }
  if (HasElements(p.Databases)) {
    if (Error err = ValidateDatabases(meta.UnmappedDBs, *p.Databases)) return err;
  }
  if (HasElements(p.Files)) return restoreenv::ValidateFiles(fs, *p.Files, mount_point, "");
  return {};
}

Error ValidateAccount(base::FileSystem& fs, const std::string& mount_point, AccountParams& p,
                      const Account& account) {
  const std::string in_account = " not found in account " + account.Name;
  if (HasElements(p.Files)) {
    // ValidateFiles may add a final "/" to the paths it is given, so this copy keeps them as they
    // were asked for in the error text.
    const std::vector<std::string> asked = *p.Files;
    if (Error err = restoreenv::ValidateFiles(fs, *p.Files, mount_point, account.HomeDir)) {
      return base::Wrap(err, "files " + base::FormatList(asked) + " below " +
                                 base::Quote(base::JoinPath({mount_point, account.HomeDir})));
    }
  }
  if (HasElements(p.Filters)) {
    std::set<std::string> has;
    for (const Filter& f : account.Filters) has.insert(f.Email);
    if (Error err = CheckNames(*p.Filters, has, " filter" + in_account)) return err;
  }
  // One set serves two checks and the order matters: forwarders are matched against the main
  // domain and the subdomains only, and addon domains join the set afterwards, for the domain
  // check. Doing the insert earlier would let a forwarder on an addon domain through.
  std::set<std::string> domains = {account.Domain};
  domains.insert(account.SubDomains.begin(), account.SubDomains.end());
  if (HasElements(p.Forwarders)) {
    if (Error err = CheckNames(*p.Forwarders, domains, " forwarder" + in_account)) return err;
  }
  if (HasElements(p.Domains)) {
    domains.insert(account.AddonDomains.begin(), account.AddonDomains.end());
    if (Error err = CheckNames(*p.Domains, domains, " domain" + in_account)) return err;
  }
  if (HasElements(p.Mailboxes)) {
    std::set<std::string> has;
    for (const EmailInfo& e : account.Emails) has.insert(e.Email);
    if (Error err = CheckNames(*p.Mailboxes, has, " mailbox" + in_account)) return err;
  }
  if (HasElements(p.Databases)) return ValidateDatabases(account.DBs, *p.Databases);
  return {};
}

}  // namespace

// A set but empty list counts too. Flags and strings do not: {"delete_files":true} alone still
// selects the whole account.
bool AccountParams::AnyListSet() const {
  return Domains || Files || Mailboxes || Databases || Filters || Forwarders;
}

bool RequestKeyLess::operator()(const std::string& a, const std::string& b) const {
  const bool a_num = IsDecimal(a);
  const bool b_num = IsDecimal(b);
  if (a_num != b_num) return a_num;
  if (!a_num) return a < b;
  // Leading zeros are cut before comparing. For "0" or "000" no other digit is found and the
  // search gives npos; the min turns that into the size, giving an empty view where substr would
  // otherwise throw.
  const auto a_digits = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
  const auto b_digits = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
  // Without leading zeros the longer number is the larger one, so "999" comes before "1001", and
  // equal lengths compare digit by digit. Keys of any length work, as nothing can overflow.
  if (a_digits.size() != b_digits.size()) return a_digits.size() < b_digits.size();
  if (a_digits != b_digits) return a_digits < b_digits;
  return a < b;  // "01" and "1" stay two keys
}

base::Result<AccountParams> UnmarshalAccountParams(const Json& value) {
  AccountParams p;
  // A null entry has no list set and so selects the whole account, just like {}.
  if (value.is_null()) return p;
  if (!value.is_object()) return base::JsonValueTypeError(value, "map[string]json.RawMessage");
  for (const auto& [key, raw] : value.items()) {
    if (Error err = ProcessField(p, key, raw)) return err;
  }
  return p;
}

base::Result<RestoreRequest> UnmarshalRestoreRequest(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc) return doc.error();
  RestoreRequest request;
  if (doc->is_null()) return request;
  if (!doc->is_object()) {
    return base::JsonValueTypeError(*doc, "map[string]cpanel.AccountParams");
  }
  for (const auto& [key, value] : doc->items()) {
    auto params = UnmarshalAccountParams(value);
    if (!params) return params.error();
    request.emplace(key, std::move(*params));
  }
  return request;
}

Error ValidateParameters(base::FileSystem& fs, const std::string& mount_point,
                         RestoreRequest& request, const Meta& meta) {
  // Stops at the first bad entry in key order; the paths of entries before it may already have
  // been rewritten by then.
  for (auto& [key, params] : request) {
    // The key is compared as text, so "00" is not the unmapped entry but is looked up as an
    // account.
    if (key == kUnmappedKey) {
      if (Error err = ValidateUnmapped(fs, mount_point, params, meta)) return err;
      continue;
    }
    const auto account = meta.Accounts.find(key);
    if (account == meta.Accounts.end()) return NewError(key + " not found in meta");
    if (Error err = ValidateAccount(fs, mount_point, params, account->second)) return err;
  }
  return {};
}

std::vector<std::string> CollectRequiredBackupDBs(const RestoreRequest& request, const Meta& meta) {
  std::set<std::string> names;
  for (const auto& [key, p] : request) {
    // The skip flag wins even over databases named in the same entry.
    if (p.SkipAccountDBs) continue;
    const std::vector<DBInfo>* candidates = &meta.UnmappedDBs;
    if (key != kUnmappedKey) {
      const auto account = meta.Accounts.find(key);
      if (account == meta.Accounts.end()) continue;
      candidates = &account->second.DBs;
    }
    if (!p.Databases) {
      // An absent database list means all databases only when the entry selects a whole account.
      // With {"files":[]} none are needed, and the unmapped entry has to ask for its databases
      // explicitly.
      if (key == kUnmappedKey || p.AnyListSet()) continue;
    } else if (!p.Databases->empty()) {
      // Requested names are taken as they are, without a look at the metadata.
      names.insert(p.Databases->begin(), p.Databases->end());
      continue;
    }
    // Reached with an empty database list or a whole account: every candidate is needed.
    for (const DBInfo& db : *candidates) names.insert(db.Name);
  }
  return {names.begin(), names.end()};
}

// A name that occurs in several places is listed once, since the set merges equal names as well as
// sorting them.
std::vector<std::string> CollectAllCustomerDBs(const Meta& meta) {
  std::set<std::string> names;
  for (const auto& [key, account] : meta.Accounts) {
    for (const DBInfo& db : account.DBs) names.insert(db.Name);
  }
  for (const DBInfo& db : meta.UnmappedDBs) names.insert(db.Name);
  return {names.begin(), names.end()};
}

}  // namespace agent::cpanel
