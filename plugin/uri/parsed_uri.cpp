/*
 * Turns text into URI components and back, and splits queries into names and values. Text is first
 * rewritten for the ANTLR lexer: paths gain a file scheme and escapes, network shares are escaped,
 * and other text with a scheme goes in unchanged. ParseUri runs the lexer under the URI's lock and
 * demands that it use up the input; the constructor then copies the fields. Writing back encodes
 * the components with their own allowed sets and, after a path change, parses the result again as
 * a check.
 */
#include "plugin/uri/parsed_uri.h"

#include <antlr/CharInputBuffer.hpp>
#include <antlr/RecognitionException.hpp>
#include <mutex>
#include <vector>

#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/parameter_error.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/foundation/text/string_utils.h"
#include "plugin/uri/uri_encoding.h"
#include "plugin/uri/uri_lexer.h"

namespace {

constexpr uint64_t kSiteConstant = 0x71C3A5E2940BD850;

// The allowed sets of the components.
constexpr uint32_t kLocalPathSet = kAllowSeparators;                                 // 1
constexpr uint32_t kOtherPathSet = kAllowSeparators | kAllowColon;                   // 5
constexpr uint32_t kQuerySet = kAllowSeparators | kAllowQuestionMark | kAllowColon;  // 7
// Separators and "@" are left out, because unescaped they would end a user name or host early.
constexpr uint32_t kAuthoritySet = kAllowAmpersand | kAllowEquals | kAllowPlus;      // 0x38
// Applied to a whole address, not one component, so the characters that divide its parts have to
// pass, as do the percent signs of escapes already present.
constexpr uint32_t kNetworkShareSet =
    kAllowSeparators | kAllowQuestionMark | kAllowColon | kAllowAt | kAllowPercent;  // 199

bool IsAsciiLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

bool IsSchemeCharacter(char16_t c) {
  return IsAsciiLetter(c) || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
}

// A scheme of two or more characters up to a ":"; a letter and ":" is a drive, not a scheme.
bool HasOwnScheme(const std::u16string& text) {
  // Two characters cannot hold a two-letter scheme and its colon.
  if (text.size() <= 2 || !IsAsciiLetter(text[0])) return false;
  for (size_t i = 1; i < text.size(); ++i) {
    // In "c:/dir" the colon is at 1, a drive; in "ftp:x" it is at 3, a scheme.
    if (text[i] == u':') return i >= 2;
    if (!IsSchemeCharacter(text[i])) return false;
  }
  return false;
}

// "/" alone or "/" followed by anything but a second "/".
bool IsLocalAbsolutePath(const std::u16string& text) {
  return !text.empty() && text[0] == u'/' && (text.size() == 1 || text[1] != u'/');
}

// The lexer takes "\" for a separator too, so a local path's "/\" would read as the "//" that
// opens an authority and make its first name a host: that backslash goes escaped.
std::u16string EncodeLocalPath(const std::u16string& path) {
  // Both callers pass text that starts with "/", so the second character decides: "/\a" becomes
  // "/%5ca".
  if (path.size() >= 2 && path[1] == u'\\') {
    return u"/%5c" + EncodeUriString(path.substr(2), kLocalPathSet);
  }
  return EncodeUriString(path, kLocalPathSet);
}

std::u16string PrepareForLexer(const std::u16string& text) {
  if (IsLocalAbsolutePath(text)) return u"file:" + EncodeLocalPath(text);
  // This test has to precede HasOwnScheme, which would also accept these prefixes and return the
  // text unescaped.
  if (StartsWithIgnoreCase(text, u"smb:") || StartsWithIgnoreCase(text, u"nfs:")) {
    return EncodeUriString(text, kNetworkShareSet);
  }
  if (HasOwnScheme(text)) return text;
  // What remains, such as "c:/dir", "dir/x" or "//server/share", becomes a file URI. The colon is
  // allowed so that a drive letter survives.
  return u"file:" + EncodeUriString(text, kOtherPathSet);
}

Common::Error InvalidUriError(const Common::LineTag& site, uint32_t message,
                              const std::u16string& detail) {
  return MakeParameterError(site, kUriInvalidError, GetMessageText(message),
                            {{"string", detail.c_str()}});
}

std::u16string Widen(const std::string& bytes) {
  std::u16string wide;
  // Going through unsigned char avoids sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (const char c : bytes) wide.push_back(static_cast<unsigned char>(c));
  return wide;
}

void InsertQueryPair(UriQueryParameters& parameters, std::u16string name, std::u16string value,
                     uint32_t options) {
  // A piece such as "=x" has no name and is dropped.
  if (name.empty()) return;
  // A name that cannot be lowered keeps its case.
  if ((options & kQueryLowerNames) != 0) ToLowerInPlace(name);
  // An earlier entry of the same name is not overwritten by emplace.
  parameters.emplace(std::move(name), std::move(value));
}

// Splits at the first "=" of each piece and the "&" after a value.
void SplitQuery(const std::u16string& query, UriQueryParameters& parameters, uint32_t options,
                bool decode_names) {
  // Results of an earlier call are discarded, even when the query is empty.
  parameters.clear();
  size_t position = 0;
  while (position < query.size()) {
    const size_t equals = query.find(u'=', position);
    // Without a "=" the length is computed from npos and still reaches past the end, so substr
    // takes the rest of the query.
    std::u16string name = query.substr(position, equals - position);
    if (decode_names) name = DecodeUriString(name);
    if (equals == std::u16string::npos) {
      // The last piece of "a=1&b" ends here: b gets an empty value.
      InsertQueryPair(parameters, std::move(name), std::u16string(), options);
      return;
    }
    const size_t value_begin = equals + 1;
    const size_t ampersand = query.find(u'&', value_begin);
    // Decoding after the split keeps an escaped "%26" as a "&" inside the value instead of letting
    // it end the value.
    std::u16string value = DecodeUriString(query.substr(value_begin, ampersand - value_begin));
    InsertQueryPair(parameters, std::move(name), std::move(value), options);
    if (ampersand == std::u16string::npos) return;
    // After a trailing "&" this equals the size, and the loop ends without another pair.
    position = ampersand + 1;
  }
}

}  // namespace

bool StartsWithIgnoreCase(const std::u16string& subject, const std::u16string& lower_pattern) {
  if (subject.size() < lower_pattern.size()) return false;
  std::u16string head = subject.substr(0, lower_pattern.size());
  // The pattern must already be in lower case, as only the subject is lowered; a subject that
  // cannot be lowered counts as no match.
  return ToLowerInPlace(head) && head == lower_pattern;
}

std::unique_ptr<URIParser> ParseUri(const std::u16string& text, Mutex& lock) {
  if (text.empty()) {
    throw MakeParameterError(TARVO_ERROR_SITE(kSiteConstant), kUriEmptyError,
                             GetMessageText(kMsgUriEmpty), {});
  }
  const std::string bytes = ToNarrowString(PrepareForLexer(text));
  std::vector<unsigned char> buffer(bytes.begin(), bytes.end());
  // The input and its buffer end with this call, so callers may read the returned lexer's
  // component fields but must not scan with it again.
  antlr::CharInputBuffer input(buffer.data(), buffer.size());
  std::lock_guard guard(lock);
  auto lexer = std::make_unique<URIParser>(input);
  lexer->Reset();
  try {
    // False asks for no token; the results are read from the lexer's fields.
    lexer->mURI(false);
  } catch (const antlr::RecognitionException& failure) {
    throw InvalidUriError(TARVO_ERROR_SITE(kSiteConstant), kMsgUriInvalid,
                          Widen(failure.toString()));
  }
  // The rule can stop early without an exception, so leftover text is an error too, reported with
  // the first unread symbol.
  if (!lexer->AtEnd()) {
    const std::u16string symbol(1, static_cast<char16_t>(lexer->LA(1)));
    throw InvalidUriError(TARVO_ERROR_SITE(kSiteConstant), kMsgUriIncorrectSymbol, symbol);
  }
  return lexer;
}

ParsedUri::ParsedUri(const std::u16string& text) {
  const std::unique_ptr<URIParser> lexer = ParseUri(text, lock_);
  scheme_ = lexer->scheme;
  userinfo_ = lexer->userinfo;
  host_ = lexer->host;
  port_ = lexer->port;
  path_ = lexer->path;
  query_ = lexer->query;
  fragment_ = lexer->fragment;
  raw_query_ = lexer->raw_query;
  has_authority_ = lexer->has_authority;
}

ParsedUri::~ParsedUri() = default;

void ParsedUri::SetPath(const std::u16string& path) {
  // The new path is not checked here; the flag makes the next UnparseUri do that.
  path_ = path;
  changed_ = true;
}

std::u16string UnparseUri(ParsedUri& uri) {
  std::u16string result;
  if (!uri.scheme_.empty()) {
    const std::u16string& path = uri.path_;
    const bool local = IsLocalAbsolutePath(path);
    result = uri.scheme_ + u":";
    // Without a host, a path like "//srv/x" would be read back with srv as the host, so it is
    // refused. A local "/\x" is exempt because its backslash gets escaped.
    if (uri.host_.empty() && !local && path.size() >= 2 && IsPathSeparator(path[0]) &&
        IsPathSeparator(path[1])) {
      throw MakeParameterError(TARVO_ERROR_SITE(kSiteConstant), kUriComponentError,
                               GetMessageText(kMsgUriComponentIncorrect),
                               {{"string", path.c_str()}});
    }
    if (!uri.host_.empty() || uri.has_authority_) {
      result += u"//";
      if (!uri.userinfo_.empty()) result += EncodeUriString(uri.userinfo_, kAuthoritySet) + u"@";
      result += EncodeUriString(uri.host_, kAuthoritySet);
      // A port of -1 means none was given.
      if (uri.port_ != -1) result += u":" + UInt32ToText(static_cast<uint32_t>(uri.port_));
      // Keeps the path from running into the host: "h" and "a" give "//h/a", not "//ha".
      if (!path.empty() && !IsPathSeparator(path[0])) result += u"/";
    }
    result += local ? EncodeLocalPath(path) : EncodeUriString(path, kOtherPathSet);
    // The query's own text: encoding its decoded form would escape the "=" and "&" that split it.
    if (!uri.raw_query_.empty()) {
      result += u"?" + uri.raw_query_;
    } else if (!uri.query_.empty()) {
      result += u"?" + EncodeUriString(uri.query_, kQuerySet);
    }
    if (!uri.fragment_.empty()) result += u"#" + EncodeUriString(uri.fragment_, kQuerySet);
  }
  if (uri.changed_) {
    // The parse serves as a check and its result is dropped. The flag is cleared after success, so
    // a bad path raises again on the next call until it is replaced.
    ParseUri(result, uri.lock_);
    uri.changed_ = false;
  }
  return result;
}

void ParseUriQuery(const std::u16string& query, UriQueryParameters& parameters, uint32_t options) {
  SplitQuery(query, parameters, options, false);
}

void ParseUriQuery(const ParsedUri& uri, UriQueryParameters& parameters, uint32_t options) {
  const std::u16string raw = uri.GetRawQuery();
  const std::u16string decoded = uri.GetQuery();
  // Here the dividing characters were themselves escaped: raw "a%3D1" holds no "=", but its
  // decoded form "a=1" does. Names from the decoded text need no second decoding.
  if (raw.find(u'=') == std::u16string::npos && decoded.find(u'=') != std::u16string::npos) {
    SplitQuery(decoded, parameters, options, false);
    return;
  }
  // Splitting the raw text first keeps escaped dividers inside names: "a%26b=1" gives the name
  // "a&b".
  SplitQuery(raw, parameters, options, true);
}
