// URI texts (UTF-16) and their seven components: `ParsedUri` parses a text on construction,
// `UnparseUri` writes the components back, `ParseUriQuery` splits a query into parameters.
//
// A text has the form scheme ":" hier-part ("?" query)? ("#" fragment)?; "/" and "\" both
// separate path segments; a text without a scheme of its own is a local path and gets "file".
// Components hold decoded text («%2F» is a "/"), the scheme and host in lower case; a password in
// the authority is dropped. Errors are `Common::Error` exceptions of facility 0x26.
//
// A record is used by one thread at a time; different records parse on different threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "plugin/foundation/threads/mutex.h"

class URIParser;

class ParsedUri {
 public:
  // Raises 0x260001 for an empty text, 0x260002 for one that is no URI, 0x260003 when a decoded
  // component is not UTF-8.
  explicit ParsedUri(const std::u16string& text);
  ~ParsedUri();
  ParsedUri(const ParsedUri&) = delete;
  ParsedUri& operator=(const ParsedUri&) = delete;

  std::u16string GetScheme() const { return scheme_; }
  std::u16string GetUserInfo() const { return userinfo_; }
  std::u16string GetHost() const { return host_; }
  // -1 when the text gave no port.
  int32_t GetPort() const { return port_; }
  std::u16string GetPath() const { return path_; }
  std::u16string CopyPath() const { return std::u16string(path_); }
  std::u16string GetQuery() const { return query_; }
  // The query as the text wrote it, escapes kept.
  std::u16string GetRawQuery() const { return raw_query_; }
  std::u16string GetFragment() const { return fragment_; }
  // Whether the text had an authority ("//"), even an empty one as in «file:///tmp».
  bool HasAuthority() const { return has_authority_; }

  // Replaces the path as given (decoded form); `UnparseUri` then checks its text by parsing it.
  void SetPath(const std::u16string& path);

 private:
  friend std::u16string UnparseUri(ParsedUri& uri);

  Mutex lock_;  // held while a text is parsed for this record
  std::u16string scheme_;
  std::u16string userinfo_;
  std::u16string host_;
  int32_t port_ = -1;
  std::u16string path_;
  std::u16string query_;
  std::u16string fragment_;
  std::u16string raw_query_;
  bool has_authority_ = false;
  bool changed_ = false;
};

// Parses `text` holding `lock`; the lexer holds the components.
std::unique_ptr<URIParser> ParseUri(const std::u16string& text, Mutex& lock);

// The text of the components; empty without a scheme. An authority is written when the text had
// one, an empty one included, so «file:///tmp» stays in that form; the query is written as the
// text wrote it, so its "=", "&" and escapes still split the same way. After `SetPath` the result
// is parsed again (0x260002 and the rest leave the record unchanged); a path that begins with two
// separators without a host raises 0x260004.
std::u16string UnparseUri(ParsedUri& uri);

// Whether `subject` begins with `lower_pattern` regardless of case.
bool StartsWithIgnoreCase(const std::u16string& subject, const std::u16string& lower_pattern);

// Parameter names to values, ordered by code units.
using UriQueryParameters = std::map<std::u16string, std::u16string>;
inline constexpr uint32_t kQueryLowerNames = 1;

// Splits a query text at "=" and "&"; values are percent-decoded, names are not. The first pair
// of a name wins; an empty name is skipped. Option bit 0 lowers names. A value that cannot be
// decoded raises 0x260006 or 0x260003, leaving the pairs before it.
void ParseUriQuery(const std::u16string& query, UriQueryParameters& parameters, uint32_t options);
// The same over the query of `uri` as its text wrote it: split first, then each name and value
// decoded once, so an escaped "&", "=" or "%" stays part of its value. A query whose every "=" is
// escaped (as earlier writers stored «x%3d1%26y%3d2») is split in its decoded form.
void ParseUriQuery(const ParsedUri& uri, UriQueryParameters& parameters, uint32_t options);
