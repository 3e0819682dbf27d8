// `URIParser`: the lexer that recognises the text form of a URI byte by byte on the ANTLR 2
// character scanner and stores its seven components through actions in its rules. The whole URI
// is one token of the top rule `URI`; every other rule is internal. Look-ahead tries mark the
// input, run rules while guessing (actions and text changes skipped, semantic tests kept) and
// rewind. Recognition failures are the runtime's exceptions; a decoded component that is not
// UTF-8 raises `Common::Error` 0x260003 out of an action.
//
// Differences from the generic URI syntax: "\" separates path segments too; space, "|" and every
// byte from 0x80 up are ordinary characters; a scheme may hold "_" and needs two characters; a
// password is matched and dropped; the only bracketed host is "[]"; a port may be empty.
//
// One lexer serves one run on one thread: the runtime's reference counts are not atomic.
#pragma once

#include <antlr/CharScanner.hpp>
#include <antlr/InputBuffer.hpp>
#include <cstdint>
#include <string>

struct URIParserTokenTypes {
  enum {
    EOF_ = 1,
    URI = 4,
    LETTER = 5,
    UCS_CHAR = 6,
    ALPHA = 7,
    AMPERSAND = 8,
    EQUALS = 9,
    STAR = 10,
    AT = 11,
    RBRACKET = 12,
    LBRACKET = 13,
    COLON = 14,
    COMMA = 15,
    TWO_DIGITS = 16,
    THREE_DIGITS = 17,
    DIGIT = 18,
    DOLLAR = 19,
    DOT = 20,
    EXCLAMATION = 21,
    FRAGMENT = 22,
    HEXDIG = 23,
    IP_LITERAL = 24,
    MINUS = 25,
    HASH = 26,
    RPAREN = 27,
    LPAREN = 28,
    PATH_ABEMPTY = 29,
    PATH_ABSOLUTE = 30,
    PATH_EMPTY = 31,
    PATH_ROOTLESS = 32,
    PCHAR = 33,
    PERCENT = 34,
    PLUS = 35,
    PORT = 36,
    QUERY = 37,
    QUESTION = 38,
    REG_NAME = 39,
    SEGMENT = 40,
    SEGMENT_NZ = 41,
    SEMICOLON = 42,
    APOSTROPHE = 43,
    SLASH = 44,
    BACKSLASH = 45,
    SEPARATOR = 46,
    PIPE = 47,
    SPACE = 48,
    SUB_DELIMS = 49,
    TILDE = 50,
    UNDERSCORE = 51,
    UNRESERVED = 52,
    USER = 53,
    PASSWORD = 54,
    AUTHORITY = 55,
    USERINFO = 56,
    HOSTPORT = 57,
    PCT_ENCODED = 58,
    HIER_PART = 59,
    SCHEME = 60,
    IPV4ADDRESS = 61,
    DEC_OCTET = 62,
    HOST = 63,
  };
};

class URIParser : public antlr::CharScanner, public URIParserTokenTypes {
 public:
  // Reads bytes (values 0 to 255) from `input`, which outlives the lexer.
  explicit URIParser(antlr::InputBuffer& input);
  ~URIParser() override = default;

  antlr::RefToken nextToken() override;
  bool getCaseSensitiveLiterals() const override { return true; }

  // Empties the components; no port.
  void Reset();
  // The top rule; with `create_token` its token is left in `_returnToken`.
  void mURI(bool create_token);
  // Whether the whole input has been consumed.
  bool AtEnd() { return LA(1) == EOF_CHAR; }

  std::u16string scheme;
  std::u16string userinfo;
  std::u16string host;
  int32_t port = -1;
  std::u16string path;
  std::u16string query;
  std::u16string fragment;
  // The query as the text wrote it, escapes kept.
  std::u16string raw_query;
  // Whether the text had "//" and an authority, even an empty one ("file:///tmp").
  bool has_authority = false;

 private:
  bool Guessing() const { return inputState->guessing != 0; }
  // Runs `rule` while guessing and rewinds; true when it matched.
  template <typename Rule>
  bool Try(Rule rule);
  [[noreturn]] void NoAlternative();
  // The text consumed since `begin` (empty while guessing).
  std::string TextSince(size_t begin) const { return text.substr(begin); }

  void mSCHEME();
  void mHIER_PART();
  void mAUTHORITY();
  void mUSERINFO();
  void mUSER();
  void mPASSWORD();
  void mHOSTPORT();
  void mHOST();
  void mIP_LITERAL();
  void mIPV4ADDRESS();
  std::string mDEC_OCTET();
  void mREG_NAME();
  void mPORT();
  void mPATH_ABEMPTY();
  void mPATH_ABSOLUTE();
  void mPATH_ROOTLESS();
  void mSEGMENT();
  void mSEGMENT_NZ();
  void mQUERY();
  void mPCHAR();
  void mSUB_DELIMS();
  void mUNRESERVED();
  void mPCT_ENCODED();
  void mHEXDIG();
  void mLETTER();
  void mDIGIT();
  void mSEPARATOR();
};
