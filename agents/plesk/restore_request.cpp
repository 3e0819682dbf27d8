/*
 * Turns the JSON text of a restore request into a RestoreRequest by descending one level at a
 * time: customers, webspaces, sites. At each level IdMap checks the keys and hands back the values
 * in ascending id order, and that level's decoder fills one struct per id. The first error ends
 * the decoding and is returned in place of the tree. A null is caught before IdMap sees it and
 * leaves the field absent, while an empty object makes a present, empty list.
 */
#include "agents/plesk/restore_request.h"

#include <climits>
#include <map>
#include <nlohmann/json.hpp>

#include "agents/base/json_decode.h"
#include "agents/base/strconv.h"
#include "agents/base/strings.h"
#include "agents/base/text_format.h"
#include "agents/restoreenv/file_recovery.h"
#include "agents/restoreenv/request_fields.h"

namespace agent::plesk {
namespace {

using base::Error;
using base::NewError;
using Json = nlohmann::json;
using restoreenv::DecodeRequestField;
using restoreenv::RequestFieldError;

// Every level of the request is an object keyed by decimal ids; `go_type` names the level in the
// reader's errors.
base::Result<std::map<std::int32_t, const Json*>> IdMap(const Json& value,
                                                        std::string_view go_type) {
  // The map sorts by number, where the JSON object iterates by key text ("10" before "9"). Its
  // pointers lead into `value`, so the document must outlive the map.
  std::map<std::int32_t, const Json*> out;
  if (!value.is_object()) return base::JsonValueTypeError(value, go_type);
  for (const auto& [key, raw] : value.items()) {
    auto id = base::ParseInt(key, 10, 32);
    if (!id) {
      return NewError("json: cannot unmarshal number " + key + " into Go value of type int32");
    }
    // "5" and "05" would name one object twice; which one was meant cannot be told.
    if (!out.emplace(static_cast<std::int32_t>(*id), &raw).second) {
      // The key met later in the object's own order is the one named: "05" sorts before "5", so
      // "5" is reported.
      return NewError("json: duplicate id " + key);
    }
  }
  return out;
}

// True for an integer from INT32_MIN to INT32_MAX; 1.5 is refused. The last test is for unsigned
// values above the int64 range: 18446744073709551615 read as int64 is -1 and would pass the first
// two.
bool IsInt32(const Json& v) {
  return v.is_number_integer() && v.get<std::int64_t>() >= INT32_MIN &&
         v.get<std::int64_t>() <= INT32_MAX &&
         (!v.is_number_unsigned() || v.get<std::uint64_t>() <= INT32_MAX);
}

// The overload for id lists, beside those of restoreenv brought in above. Null leaves `target` as
// it was, and an empty array makes it present and empty. An error shows the whole value, not just
// the item that failed.
Error DecodeRequestField(const Json& raw, std::optional<std::vector<std::int32_t>>& target,
                         std::string_view key) {
  if (raw.is_null()) return {};
  if (!raw.is_array()) return RequestFieldError(key, raw);
  std::vector<std::int32_t> ids;
  for (const Json& item : raw) {
    if (!IsInt32(item)) {
      return RequestFieldError(key, raw);
    }
    ids.push_back(item.get<std::int32_t>());
  }
  // Set only once every item has passed, so a refused list leaves `target` untouched.
  target = std::move(ids);
  return {};
}

// The members a domain object is read for, matched without regard to case.
constexpr std::string_view kDomainMembers[] = {"files", "mailboxes", "delete_emails",
                                               "delete_files"};

// A member spelt twice ("files" and "FILES") would name two lists of which one is read and the
// other dropped without a word: refused as a member given twice.
Error RefuseRepeatedMembers(const Json& value) {
  // A null counts as a spelling too: "delete_files" beside a null "Delete_Files" is refused.
  for (const std::string_view member : kDomainMembers) {
    std::vector<std::string> spellings;
    for (const auto& [key, raw] : value.items()) {
      if (base::ToLower(key) == member) spellings.push_back(key);
    }
    if (spellings.size() > 1) {
      return NewError("wrong format of the '" + std::string(member) +
                      "' received: the member is given twice: " + base::QuoteList(spellings));
    }
  }
  return {};
}

// The domain object follows the reader's standard field rules: keys without regard to case,
// unknown keys ignored, null leaves a field as it is.
Error DecodeDomain(const Json& value, RestoreDomainData& d) {
  // `d` then holds only its id, which makes it a site restored whole, as an empty object does.
  if (value.is_null()) return {};
  if (!value.is_object()) return base::JsonValueTypeError(value, "plesk.restoreDomainData");
  // Must come before the lookups below, as each of them yields a single member.
  if (Error err = RefuseRepeatedMembers(value)) return err;
  if (const Json* files = base::FindJsonMember(value, "files"); files && !files->is_null()) {
    const auto type_error = [&] {
      return base::JsonFieldTypeError(*files, "restoreDomainData.files", "[]string");
    };
    if (!files->is_array()) return type_error();
    std::vector<std::string> paths;
    for (const Json& p : *files) {
      if (!p.is_string()) return base::JsonFieldTypeError(p, "restoreDomainData.files", "string");
      paths.push_back(p.get<std::string>());
    }
    if (Error err = restoreenv::VerifyFilesRestoreArg(paths)) return err;
    // Runs on the paths as they were sent, so the error quotes the request's own spelling, such as
    // "httpdocs//a".
    if (Error err = restoreenv::RefuseRepeatedPaths("files", paths)) return err;
    // The copy's list is the request's: checked and passed on in one form only.
    for (std::string& p : paths) p = restoreenv::RequestedPath(p);
    d.Files = std::move(paths);
  }
  if (const Json* boxes = base::FindJsonMember(value, "mailboxes"); boxes && !boxes->is_null()) {
    if (!boxes->is_array()) {
      return base::JsonFieldTypeError(*boxes, "restoreDomainData.mailboxes", "[]int");
    }
    std::vector<std::int32_t> ids;
    for (const Json& id : *boxes) {
      if (!IsInt32(id)) {
        return base::JsonFieldTypeError(id, "restoreDomainData.mailboxes", "int");
      }
      ids.push_back(id.get<std::int32_t>());
    }
    if (Error err = restoreenv::RefuseRepeatedIds("mailboxes", ids)) return err;
    d.Mailboxes = std::move(ids);
  }
  for (auto [key, target] :
       {std::pair{"delete_emails", &d.DeleteEmails}, std::pair{"delete_files", &d.DeleteFiles}}) {
    const Json* flag = base::FindJsonMember(value, key);
    if (flag == nullptr || flag->is_null()) continue;
    if (!flag->is_boolean()) {
      return base::JsonFieldTypeError(*flag, std::string("restoreDomainData.") + key, "bool");
    }
    *target = flag->get<bool>();
  }
  return {};
}

// Unlike a site's members, these keys are compared exactly and an unknown one is an error:
// "Domains" is refused, and the message shows the whole webspace object.
Error DecodeWebSpace(const Json& value, RestoreWebSpace& w) {
  if (value.is_null()) return {};
  if (!value.is_object()) return base::JsonValueTypeError(value, "map[string]json.RawMessage");
  for (const auto& [key, raw] : value.items()) {
    Error err;
    if (key == "domains") {
      if (raw.is_null()) continue;
      auto domains = IdMap(raw, "map[int]json.RawMessage");
      if (!domains) return domains.error();
      // Made before the loop, so {} gives a present, empty list (every site) and not an absent
      // one.
      w.Domains.emplace();
      for (const auto& [id, domain_value] : *domains) {
        RestoreDomainData d;
        d.Id = id;
        if (Error e = DecodeDomain(*domain_value, d)) return e;
        w.Domains->push_back(std::move(d));
      }
    } else if (key == "databases") {
      err = DecodeRequestField(raw, w.Databases, key);
      if (!err && w.Databases) err = restoreenv::RefuseRepeatedIds(key, *w.Databases);
    } else if (key == "skip_databases") {
      err = DecodeRequestField(raw, w.SkipDatabases, key);
    } else if (key == "database_suffix") {
      err = DecodeRequestField(raw, w.DatabaseSuffix, key);
    } else if (key == "recover_database_users") {
      err = DecodeRequestField(raw, w.RecoverDbUsers, key);
    } else {
      return NewError("wrong format of account parameters received: " + value.dump());
    }
    if (err) return err;
  }
  return {};
}

Error DecodeClient(const Json& value, RestoreClient& c) {
  if (value.is_null()) return {};
  auto webspaces = IdMap(value, "map[int]json.RawMessage");
  if (!webspaces) return webspaces.error();
  // From here on the list is present: {} leaves it empty, which asks for every webspace.
  c.WebSpaces.emplace();
  for (const auto& [id, raw] : *webspaces) {
    RestoreWebSpace w;
    w.Id = id;
    if (Error err = DecodeWebSpace(*raw, w)) return err;
    c.WebSpaces->push_back(std::move(w));
  }
  return {};
}

}  // namespace

base::Result<RestoreRequest> UnmarshalRestoreRequest(std::string_view text) {
  auto doc = base::ParseJson(text);
  if (!doc) return doc.error();
  RestoreRequest params;
  // A request of null is valid and restores nothing, as `Clients` stays absent. {} goes on and
  // gets a present, empty list, meaning every customer but the administrator.
  if (doc->is_null()) return params;
  auto clients = IdMap(*doc, "map[int]json.RawMessage");
  if (!clients) return clients.error();
  params.Clients.emplace();
  for (const auto& [id, raw] : *clients) {
    RestoreClient c;
    c.Id = id;
    if (Error err = DecodeClient(*raw, c)) return err;
    params.Clients->push_back(std::move(c));
  }
  return params;
}

}  // namespace agent::plesk
