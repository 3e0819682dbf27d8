/*
 * Works on location strings by parsing them, changing or inspecting one part, and writing them
 * back. ConcatUri runs JoinUri and wraps its errors in one raised at the caller's site, with the
 * password cut from the location it names. The cloud checks narrow down in steps: the written
 * prefix, then the parsed scheme and path, then the provider parameter. IsVelmoraCloudUri accepts
 * every provider in the table, not one in particular.
 */
#include "plugin/file/paths/location_uri.h"

#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/file_name_parsing.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/uri/parsed_uri.h"

namespace {

constexpr uint64_t kConcatSite = 0x48E2A61C9D7B0F30;
constexpr uint64_t kCloudSite = 0x6C3F0B8E2A91D450;
constexpr uint32_t kPathComponentEmptyError = 0x15d013b;

// The path has to match whole, so "/offline" and "/online/x" are both refused.
bool IsCloudPlace(const ParsedUri& uri) {
  return uri.GetScheme() == u"qorv" && uri.GetPath() == u"/online";
}

// The parser lowers schemes; cloud locations are written with the scheme in lower case only.
bool HasCloudScheme(const std::u16string& text) { return text.rfind(u"qorv:", 0) == 0; }

std::u16string JoinUri(const std::u16string& base, const std::u16string& name) {
  ParsedUri uri(base);
  if (uri.GetScheme() == u"file") {  // the parser gives schemes in lower case
    // A plain path parses with the scheme "file" too, and only its text tells it from a file URI.
    // It is joined as text, so "/var/backups" does not come back as a URI.
    if (base.rfind(u"file", 0) != 0) {
      return ConcatFilePath(TARVO_ERROR_SITE_AT(kConcatSite, "ConcatUri", 76), base, name);
    }
    uri.SetPath(
        ConcatFilePath(TARVO_ERROR_SITE_AT(kConcatSite, "ConcatUri", 79), uri.GetPath(), name));
    return UnparseUri(uri);
  }
  if (name.empty()) {
    throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kConcatSite, "ConcatUri", 85),
                               kPathComponentEmptyError, GetMessageText(kMsgPathComponentEmpty));
  }
  std::u16string path = uri.GetPath();
  // Exactly one slash is added where none ends the path: "/data" and "/data/" both give
  // "/data/a.tib". Only the path is replaced, so the query and fragment stay behind the new
  // component.
  if (path.empty() || path.back() != u'/') path.push_back(u'/');
  uri.SetPath(path + name);
  return UnparseUri(uri);
}

}  // namespace

std::u16string CutLocationPassword(const std::u16string& location) {
  const size_t scheme_end = location.find(u"://");
  if (scheme_end == std::u16string::npos) return location;
  const size_t authority = scheme_end + 3;
  const size_t authority_end = location.find_first_of(u"/?#", authority);
  // The search runs backwards from the end of the authority: an "@" in the path or query does not
  // count, and one inside the password does not end it early.
  const size_t at = location.rfind(
      u'@', authority_end == std::u16string::npos ? std::u16string::npos : authority_end - 1);
  if (at == std::u16string::npos || at < authority) return location;
  const size_t colon = location.find(u':', authority);
  // A colon after the "@" belongs to the port, so there is no password to cut.
  if (colon == std::u16string::npos || colon > at) return location;
  return location.substr(0, colon) + location.substr(at);
}

std::u16string ConcatUri(const Common::LineTag& site, const std::u16string& base,
                         const std::u16string& name) {
  try {
    return JoinUri(base, name);
  } catch (const Common::Error& cause) {
    const std::u16string text = FormatWithTwoArguments(GetMessageText(kMsgCannotConcatenateUri),
                                                       CutLocationPassword(base), name);
    Common::Error error = InitErrorWithMessage(site, kCannotConcatenateUriError, text.c_str());
    // The original error stays attached as the cause, so its code can still be read from the
    // chain.
    throw SetErrorCause(error, cause);
  }
}

CloudProvider ClassifyCloudProvider(const ParsedUri& uri) {
  if (!IsCloudPlace(uri)) return CloudProvider::kNone;
  UriQueryParameters parameters;
  ParseUriQuery(uri, parameters, 0);
  const auto provider = parameters.find(u"provider");
  if (provider == parameters.end()) return CloudProvider::kNone;
  static const std::pair<std::u16string_view, CloudProvider> kProviders[] = {
      {u"MicrosoftAzure", CloudProvider::kMicrosoftAzure},
      {u"Google", CloudProvider::kGoogle},
      {u"AmazonS3", CloudProvider::kAmazonS3},
      {u"S3Compatible", CloudProvider::kS3Compatible},
      {u"Velmora", CloudProvider::kVelmora},
  };
  // Names are compared exactly, so "google" matches nothing and ends as kNone, just like a missing
  // parameter.
  for (const auto& [name, kind] : kProviders) {
    if (provider->second == name) return kind;
  }
  return CloudProvider::kNone;
}

CloudProvider GetCloudProvider(const std::u16string& text) {
  // Text without the prefix is answered before the parser sees it, so it cannot raise a parse
  // error here.
  if (text.empty() || !HasCloudScheme(text)) return CloudProvider::kNone;
  return ClassifyCloudProvider(ParsedUri(text));
}

bool IsVelmoraCloudUri(const std::u16string& text) {
  if (!HasCloudScheme(text) || !IsCloudPlace(ParsedUri(text))) return false;
  // The place is already known to be a cloud one, so kNone can only mean a missing or unknown
  // provider. That is raised as an error, as false would pass the location off as an ordinary one.
  if (GetCloudProvider(text) == CloudProvider::kNone) {
    throw MakeErrorWithArgument(
        TARVO_ERROR_SITE_AT(kCloudSite, "IsVelmoraCloudUri", 156), kFailedToResolveFilePathError,
        GetMessageText(kMsgFailedToResolveFilePath), CutLocationPassword(text));
  }
  return true;
}
