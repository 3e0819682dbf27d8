/*
 * Decodes uapi output in two stages: the text is parsed and its result object taken out, then the
 * wanted members are copied into a reply record. The record's Check comes last and turns listed
 * error texts into one error. A caller therefore sees a parse or type error first, then the tool's
 * own errors, and data only when both are absent.
 */
#include "agents/cpanel/response/uapi.h"

#include "agents/cpanel/response/internal/json_decode.h"

namespace agent::cpanel::uapi {
namespace {

using response_internal::Json;
using response_internal::Path;

base::Error JoinedErrors(const std::vector<std::string>& errors) {
  if (errors.empty()) return {};
  std::string text;
  for (const std::string& e : errors) {
    // The separator depends on the text gathered so far, so a leading empty text adds none. A list
    // of one empty text is still an error, with an empty message.
    if (!text.empty()) text += "; ";
    text += e;
  }
  return base::NewError(std::move(text));
}

// The "result" member of a reply, or an empty object when it is absent or null.
base::Result<Json> ResultMember(const Json& doc, const Path& path) {
  if (base::Error err = response_internal::ExpectObject(&doc, {path.type, ""})) return err;
  const Json* result = response_internal::Find(doc, "result");
  if (base::Error err = response_internal::ExpectObject(result, path.Member("result"))) return err;
  // Without a result the callers find no errors, so the reply {} counts as success.
  return result != nullptr ? *result : Json::object();
}

}  // namespace

base::Error ErrorResponse::Check() const { return JoinedErrors(Errors); }

base::Error ListDomainsResult::Check() const { return JoinedErrors(Errors); }

base::Error NewUapiResult(std::string_view output) {
  auto doc = response_internal::Parse(output);
  if (!doc) return doc.error();
  const Path path{"uapi.commandResponse", ""};
  auto result = ResultMember(*doc, path);
  if (!result) return result.error();
  CommandResponse reply;
  if (base::Error err = response_internal::DecodeStrings(*result, "errors", path.Member("result"),
                                                         reply.Result.Errors)) {
    return err;
  }
  return reply.Result.Check();
}

base::Result<ListDomainsData> NewListDomainsData(std::string_view output) {
  auto doc = response_internal::Parse(output);
  if (!doc) return doc.error();
  const Path path{"uapi.listDomainsResponse", ""};
  auto result = ResultMember(*doc, path);
  if (!result) return result.error();
  const Path result_path = path.Member("result");
  ListDomainsResponse reply;
  if (base::Error err =
          response_internal::DecodeStrings(*result, "errors", result_path, reply.Result.Errors)) {
    return err;
  }
  const Json* data = response_internal::Find(*result, "data");
  const Path data_path = result_path.Member("data");
  if (base::Error err = response_internal::ExpectObject(data, data_path)) return err;
  // No data is not an error here: the domain fields stay empty.
  if (data != nullptr) {
    ListDomainsData& d = reply.Result.Data;
    if (base::Error err =
            response_internal::DecodeString(*data, "main_domain", data_path, d.MainDomain)) {
      return err;
    }
    if (base::Error err =
            response_internal::DecodeStrings(*data, "addon_domains", data_path, d.AddonDomains)) {
      return err;
    }
    if (base::Error err =
            response_internal::DecodeStrings(*data, "sub_domains", data_path, d.SubDomains)) {
      return err;
    }
  }
  // Checked after the data, so a wrong type there is reported ahead of the listed errors.
  if (base::Error err = reply.Result.Check()) return err;
  return std::move(reply.Result.Data);
}

}  // namespace agent::cpanel::uapi
