#include "plugin/uri/parsed_uri.h"

#include <gtest/gtest.h>

#include <antlr/CharInputBuffer.hpp>
#include <antlr/RecognitionException.hpp>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/uri/uri_encoding.h"
#include "plugin/uri/uri_lexer.h"

namespace {

using error_testing::Thrown;
using error_testing::WideParameter;

struct Components {
  const char16_t* scheme;
  const char16_t* userinfo;
  const char16_t* host;
  int32_t port;
  const char16_t* path;
  const char16_t* query;
  const char16_t* fragment;
  const char16_t* unparsed;
};

struct Failure {
  uint32_t code;
  const char16_t* message;
  const char16_t* string;  // the wide "string" parameter; null when not checked
};

struct UriCase {
  const char16_t* text;
  Components expected;
  Failure failure;  // code 0: the text parses
};

constexpr Failure kParses = {0, nullptr, nullptr};
constexpr const char16_t* kInvalid = u"URI is invalid.";
constexpr const char16_t* kIncorrectSymbol = u"URI is invalid: Incorrect symbol encountered.";

const UriCase kUriCases[] = {
    // Local paths and drives get the scheme "file".
    {u"C:/data/file.txt",
     {u"file", u"", u"", -1, u"C:/data/file.txt", u"", u"", u"file:C:/data/file.txt"},
     kParses},
    {u"C:\\dir\\f", {u"file", u"", u"", -1, u"C:\\dir\\f", u"", u"", u"file:C:\\dir\\f"}, kParses},
    {u"/var/a b", {u"file", u"", u"", -1, u"/var/a b", u"", u"", u"file:/var/a%20b"}, kParses},
    {u"/srv/x:y", {u"file", u"", u"", -1, u"/srv/x:y", u"", u"", u"file:/srv/x%3ay"}, kParses},
    {u"/tmp/é", {u"file", u"", u"", -1, u"/tmp/é", u"", u"", u"file:/tmp/%c3%a9"}, kParses},
    {u"/", {u"file", u"", u"", -1, u"/", u"", u"", u"file:/"}, kParses},
    {u"\\\\server\\share\\dir",
     {u"file", u"", u"server", -1, u"\\share\\dir", u"", u"", u"file://server\\share\\dir"},
     kParses},
    // A backslash after the leading "/" is no authority: the name after it is no host.
    {u"/\\dir/file",
     {u"file", u"", u"", -1, u"/\\dir/file", u"", u"", u"file:/%5cdir/file"},
     kParses},
    {u"\\dir\\f", {u"file", u"", u"", -1, u"\\dir\\f", u"", u"", u"file:\\dir\\f"}, kParses},
    {u"//server/share",
     {u"file", u"", u"server", -1, u"/share", u"", u"", u"file://server/share"},
     kParses},
    {u"dir/file", {u"file", u"", u"", -1, u"dir/file", u"", u"", u"file:dir/file"}, kParses},
    {u"50%.txt", {u"file", u"", u"", -1, u"50%.txt", u"", u"", u"file:50%25.txt"}, kParses},
    {u"a_b:c", {u"file", u"", u"", -1, u"a_b:c", u"", u"", u"file:a_b:c"}, kParses},
    {u"a:x", {u"file", u"", u"", -1, u"a:x", u"", u"", u"file:a:x"}, kParses},
    // Schemes of their own.
    {u"file:///tmp/x", {u"file", u"", u"", -1, u"/tmp/x", u"", u"", u"file:///tmp/x"}, kParses},
    {u"file:///", {u"file", u"", u"", -1, u"/", u"", u"", u"file:///"}, kParses},
    {u"file:", {u"file", u"", u"", -1, u"", u"", u"", u"file:"}, kParses},
    {u"ab:", {u"ab", u"", u"", -1, u"", u"", u"", u"ab:"}, kParses},
    {u"APP://User@Server:8080/A%20B?x=1&y=2#Top",
     {u"app", u"User", u"server", 8080, u"/A B", u"x=1&y=2", u"Top",
      u"app://User@server:8080/A%20B?x=1&y=2#Top"},
     kParses},
    {u"app://user:secret@host/p",
     {u"app", u"user", u"host", -1, u"/p", u"", u"", u"app://user@host/p"},
     kParses},
    {u"file://user@server",
     {u"file", u"user", u"server", -1, u"", u"", u"", u"file://user@server"},
     kParses},
    {u"file://us%65r@server",
     {u"file", u"user", u"server", -1, u"", u"", u"", u"file://user@server"},
     kParses},
    {u"file:a/b?c/d?e#f/g?h",
     {u"file", u"", u"", -1, u"a/b", u"c/d?e", u"f/g?h", u"file:a/b?c/d?e#f/g?h"},
     kParses},
    {u"file:/a b", {u"file", u"", u"", -1, u"/a b", u"", u"", u"file:/a%20b"}, kParses},
    // Network shares are encoded before lexing, escapes kept.
    {u"smb://srv/a b#1",
     {u"smb", u"", u"srv", -1, u"/a b#1", u"", u"", u"smb://srv/a%20b%231"},
     kParses},
    {u"SMB://Srv/x%41", {u"smb", u"", u"srv", -1, u"/xA", u"", u"", u"smb://srv/xA"}, kParses},
    {u"nfs://srv/x y", {u"nfs", u"", u"srv", -1, u"/x y", u"", u"", u"nfs://srv/x%20y"}, kParses},
    {u"smb://srv/share/50% off", {}, {kUriInvalidError, kInvalid, nullptr}},
    // Hosts: dotted quads, names, "[]".
    {u"file://1.2.3.4/p",
     {u"file", u"", u"1.2.3.4", -1, u"/p", u"", u"", u"file://1.2.3.4/p"},
     kParses},
    {u"file://01.002.255.0",
     {u"file", u"", u"01.002.255.0", -1, u"", u"", u"", u"file://01.002.255.0"},
     kParses},
    {u"file://1.2.3/p", {u"file", u"", u"1.2.3", -1, u"/p", u"", u"", u"file://1.2.3/p"}, kParses},
    {u"file://256.1.1.1",
     {u"file", u"", u"256.1.1.1", -1, u"", u"", u"", u"file://256.1.1.1"},
     kParses},
    {u"app://999.1.1.1/",
     {u"app", u"", u"999.1.1.1", -1, u"/", u"", u"", u"app://999.1.1.1/"},
     kParses},
    {u"file://a%2Fb/c", {u"file", u"", u"a/b", -1, u"/c", u"", u"", u"file://a%2fb/c"}, kParses},
    {u"app://[]/", {u"app", u"", u"[]", -1, u"/", u"", u"", u"app://%5b%5d/"}, kParses},
    {u"app://%5b%5d/", {u"app", u"", u"[]", -1, u"/", u"", u"", u"app://%5b%5d/"}, kParses},
    {u"app://[::1]/", {}, {kUriInvalidError, kInvalid, nullptr}},
    {u"file://[x]/", {}, {kUriInvalidError, kInvalid, nullptr}},
    // Ports: empty, huge, beyond 16 bits.
    {u"app://server:/p",
     {u"app", u"", u"server", 0, u"/p", u"", u"", u"app://server:0/p"},
     kParses},
    {u"file://server:", {u"file", u"", u"server", 0, u"", u"", u"", u"file://server:0"}, kParses},
    {u"app://server/p", {u"app", u"", u"server", -1, u"/p", u"", u"", u"app://server/p"}, kParses},
    {u"app://h:65536/", {u"app", u"", u"h", 65536, u"/", u"", u"", u"app://h:65536/"}, kParses},
    {u"app://h:99999999999/",
     {u"app", u"", u"h", 2147483647, u"/", u"", u"", u"app://h:2147483647/"},
     kParses},
    // Failures.
    {u"", {}, {kUriEmptyError, u"URI is empty.", nullptr}},
    {u"app://server/p#a#b", {}, {kUriInvalidError, kIncorrectSymbol, u"#"}},
    {u"file://Server:12ab", {}, {kUriInvalidError, kIncorrectSymbol, u"a"}},
    {u"file:/a<b", {}, {kUriInvalidError, kIncorrectSymbol, u"<"}},
    {u"file:/%ff",
     {},
     {kUriConversionError, u"Cannot convert the string while parsing URI.", nullptr}},
};

TEST(ParsedUri, TextsToComponentsAndBack) {
  for (const UriCase& c : kUriCases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    if (c.failure.code != 0) {
      const Common::Error error = Thrown([&] { ParsedUri uri(c.text); });
      EXPECT_EQ(error.GetCode(), c.failure.code);
      if (!error.HasError()) continue;
      EXPECT_EQ(error.GetText(), c.failure.message);
      if (c.failure.string != nullptr) {
        EXPECT_EQ(WideParameter(error, "string"), c.failure.string);
      }
      continue;
    }
    ParsedUri uri(c.text);
    const Components& e = c.expected;
    EXPECT_EQ(uri.GetScheme(), e.scheme);
    EXPECT_EQ(uri.GetUserInfo(), e.userinfo);
    EXPECT_EQ(uri.GetHost(), e.host);
    EXPECT_EQ(uri.GetPort(), e.port);
    EXPECT_EQ(uri.GetPath(), e.path);
    EXPECT_EQ(uri.CopyPath(), e.path);
    EXPECT_EQ(uri.GetQuery(), e.query);
    EXPECT_EQ(uri.GetFragment(), e.fragment);
    EXPECT_EQ(UnparseUri(uri), e.unparsed);
  }
}

TEST(ParsedUri, InvalidTextCarriesTheLexersDescription) {
  const Common::Error error = Thrown([] { ParsedUri uri(u"app://[::1]/"); });
  ASSERT_EQ(error.GetCode(), kUriInvalidError);
  EXPECT_NE(WideParameter(error, "string").find(u"':'"), std::u16string::npos)
      << std::string(WideParameter(error, "string").begin(), WideParameter(error, "string").end());
}

TEST(ParsedUri, ChangedPathIsCheckedOnTheWayOut) {
  ParsedUri remote(u"app://h/p");
  remote.SetPath(u"/q r");
  EXPECT_EQ(remote.GetPath(), u"/q r");
  EXPECT_EQ(UnparseUri(remote), u"app://h/q%20r");

  ParsedUri local(u"file:///tmp/x");
  local.SetPath(u"//x");
  for (int attempt = 0; attempt < 2; ++attempt) {  // the record stays unchanged
    const Common::Error error = Thrown([&] { UnparseUri(local); });
    ASSERT_EQ(error.GetCode(), kUriComponentError);
    EXPECT_EQ(error.GetText(), u"Incorrect URI component has been specified.");
    EXPECT_EQ(WideParameter(error, "string"), u"//x");
  }
  local.SetPath(u"/a#b");
  EXPECT_EQ(UnparseUri(local), u"file:///a%23b");
}

// What a text says survives writing it back and reading it again: the authority form, the
// query's split points and escapes, and the components.
TEST(UnparseUri, RoundTripsKeepTheFormAndTheQuery) {
  const struct {
    const char16_t* text;
    const char16_t* unparsed;
    UriQueryParameters parameters;
  } kCases[] = {
      {u"file:///a", u"file:///a", {}},
      {u"file:/a", u"file:/a", {}},
      {u"/a/b c", u"file:/a/b%20c", {}},
      {u"file://", u"file://", {}},
      {u"qorv://h/online?provider=Google",
       u"qorv://h/online?provider=Google",
       {{u"provider", u"Google"}}},
      {u"qorv:/online?provider=AmazonS3&bucket=b%26c&k=%3d",
       u"qorv:/online?provider=AmazonS3&bucket=b%26c&k=%3D",
       {{u"provider", u"AmazonS3"}, {u"bucket", u"b&c"}, {u"k", u"="}}},
      {u"app://u:pw@h:99/p?a=1&b#f=g", u"app://u@h:99/p?a=1&b#f%3dg", {{u"a", u"1"}, {u"b", u""}}},
      // Share texts have their "=" escaped before lexing; the decoded query still splits.
      {u"smb://srv/share?x=a b", u"smb://srv/share?x%3Da%20b", {{u"x", u"a b"}}},
      // Written by earlier versions with the query's "=" and "&" escaped: still split. Escapes
      // come back with upper-case digits, which decode the same.
      {u"qorv:/online?provider%3dGoogle%26region%3deu",
       u"qorv:/online?provider%3DGoogle%26region%3Deu",
       {{u"provider", u"Google"}, {u"region", u"eu"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text)));
    ParsedUri first(c.text);
    const std::u16string written = UnparseUri(first);
    EXPECT_EQ(written, c.unparsed);
    ParsedUri second(written);
    EXPECT_EQ(second.GetScheme(), first.GetScheme());
    EXPECT_EQ(second.GetUserInfo(), first.GetUserInfo());
    EXPECT_EQ(second.GetHost(), first.GetHost());
    EXPECT_EQ(second.GetPort(), first.GetPort());
    EXPECT_EQ(second.GetPath(), first.GetPath());
    EXPECT_EQ(second.GetQuery(), first.GetQuery());
    EXPECT_EQ(second.GetFragment(), first.GetFragment());
    EXPECT_EQ(second.HasAuthority(), first.HasAuthority());
    EXPECT_EQ(UnparseUri(second), written);
    UriQueryParameters parameters;
    ParseUriQuery(second, parameters, 0);
    EXPECT_EQ(parameters, c.parameters);
  }
}

TEST(UnparseUri, ChangedPathKeepsTheQuery) {
  ParsedUri uri(u"qorv://h/online?provider=Google&x=%26");
  uri.SetPath(u"/online/a b");
  const std::u16string written = UnparseUri(uri);
  EXPECT_EQ(written, u"qorv://h/online/a%20b?provider=Google&x=%26");
  UriQueryParameters parameters;
  ParseUriQuery(ParsedUri(written), parameters, 0);
  EXPECT_EQ(parameters, (UriQueryParameters{{u"provider", u"Google"}, {u"x", u"&"}}));
}

TEST(StartsWithIgnoreCase, ComparesWithoutCase) {
  EXPECT_TRUE(StartsWithIgnoreCase(u"SMB://x", u"smb:"));
  EXPECT_TRUE(StartsWithIgnoreCase(u"nfs:", u"nfs:"));
  EXPECT_FALSE(StartsWithIgnoreCase(u"nf", u"nfs:"));
  EXPECT_FALSE(StartsWithIgnoreCase(u"smbx", u"smb:"));
}

TEST(ParseUriQuery, SplitsNamesAndDecodesValues) {
  const struct {
    const char16_t* query;
    uint32_t options;
    UriQueryParameters expected;
  } kCases[] = {
      {u"a=1&b=%41&a=2&c", 0, {{u"a", u"1"}, {u"b", u"A"}, {u"c", u""}}},
      {u"=x&d", 0, {{u"d", u""}}},
      {u"flag&a=1", 0, {{u"flag&a", u"1"}}},
      {u"A=1&Bb=2", 0, {{u"A", u"1"}, {u"Bb", u"2"}}},
      {u"A=1&Bb=2&a=3", kQueryLowerNames, {{u"a", u"1"}, {u"bb", u"2"}}},
      {u"", 0, {}},
      {u"x=", 0, {{u"x", u""}}},
      {u"a%20b=c%20d", 0, {{u"a%20b", u"c d"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.query, c.query + std::char_traits<char16_t>::length(c.query)));
    UriQueryParameters parameters = {{u"stale", u"x"}};
    ParseUriQuery(c.query, parameters, c.options);
    EXPECT_EQ(parameters, c.expected);
  }
  UriQueryParameters partial;
  EXPECT_EQ(Thrown([&] { ParseUriQuery(u"a=1&b=%zz&c=3", partial, 0); }).GetCode(),
            kUriDecodeError);
  EXPECT_EQ(partial, (UriQueryParameters{{u"a", u"1"}}));
}

TEST(ParseUriQuery, ValuesOfALocationAreDecodedOnce) {
  ParsedUri uri(u"qorv:/online?key=%2541&amp=%26&eq=%3D&n%61me=v");
  EXPECT_EQ(uri.GetQuery(), u"key=%41&amp=&&eq==&name=v");  // unchanged: decoded once
  UriQueryParameters parameters;
  ParseUriQuery(uri, parameters, 0);
  EXPECT_EQ(parameters,
            (UriQueryParameters{{u"key", u"%41"}, {u"amp", u"&"}, {u"eq", u"="}, {u"name", u"v"}}));
}

TEST(ParsedUri, ParsesOnManyThreadsAtOnce) {
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&mismatches, t] {
      for (int i = 0; i < 300; ++i) {
        const std::u16string port = UInt32ToText(static_cast<uint32_t>(1000 + t * 1000 + i));
        ParsedUri uri(u"app://user@host" + UInt32ToText(t) + u":" + port + u"/p%20" + port +
                      u"?q=" + port);
        if (uri.GetPort() != 1000 + t * 1000 + i || uri.GetPath() != u"/p " + port ||
            uri.GetHost() != u"host" + UInt32ToText(t)) {
          ++mismatches;
        }
        if (Thrown([] { ParsedUri bad(u"app://[::1]/"); }).GetCode() != kUriInvalidError) {
          ++mismatches;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// The lexer alone, on bytes as given (no preparation of the text).
struct LexerRun {
  bool failed = false;
  bool at_end = false;
  std::u16string scheme, host, path;
  int32_t port = -1;
};

LexerRun Lex(const std::string& bytes) {
  std::vector<unsigned char> buffer(bytes.begin(), bytes.end());
  antlr::CharInputBuffer input(buffer.data(), buffer.size());
  URIParser lexer(input);
  lexer.Reset();
  LexerRun run;
  try {
    lexer.mURI(false);
  } catch (const antlr::RecognitionException&) {
    run.failed = true;
    return run;
  }
  run.at_end = lexer.AtEnd();
  run.scheme = lexer.scheme;
  run.host = lexer.host;
  run.path = lexer.path;
  run.port = lexer.port;
  return run;
}

TEST(URIParser, RulesOnRawText) {
  EXPECT_TRUE(Lex("a:x").failed);  // a scheme needs two characters
  const LexerRun scheme = Lex("Ab+1.-_:x");
  EXPECT_EQ(scheme.scheme, u"ab+1.-_");
  EXPECT_EQ(scheme.path, u"x");
  const LexerRun stops = Lex("file://Server:12ab");
  EXPECT_FALSE(stops.failed);
  EXPECT_FALSE(stops.at_end);
  EXPECT_EQ(stops.host, u"server");
  EXPECT_EQ(stops.port, 12);
  const LexerRun raw = Lex("file:/\xC3\xA9 x|y");
  EXPECT_TRUE(raw.at_end);
  EXPECT_EQ(raw.path, u"/é x|y");
  EXPECT_TRUE(Lex("1ab:x").failed);
}

}  // namespace
