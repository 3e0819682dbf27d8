/*
 * Recognises a URI by recursive descent over single bytes and stores its decoded components on the
 * way. nextToken clears the text buffer and runs mURI, which works through scheme, authority and
 * path, query and fragment in that order. Consumed characters gather in the scanner's text, and a
 * rule cuts out its part from the length it noted at its start. Where one character cannot decide,
 * Try rehearses a rule and rewinds, and the rule then runs again for real. Absent components are
 * not assigned, so Reset must come before the lexer's results are reused.
 */
#include "plugin/uri/uri_lexer.h"

#include <antlr/CharStreamIOException.hpp>
#include <antlr/CommonToken.hpp>
#include <antlr/MismatchedCharException.hpp>
#include <antlr/NoViableAltForCharException.hpp>
#include <antlr/SemanticException.hpp>
#include <antlr/TokenStreamIOException.hpp>
#include <antlr/TokenStreamRecognitionException.hpp>
#include <climits>

#include "plugin/uri/uri_char_sets.h"
#include "plugin/uri/uri_encoding.h"

namespace {

constexpr int kMaxOctet = 255;

bool IsDigit(int c) { return c >= '0' && c <= '9'; }
bool IsSeparatorChar(int c) { return c == '/' || c == '\\'; }

bool IsSubDelim(int c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case '|':
      return true;
    default:
      return false;
  }
}

// The end of input is a negative value, so it is turned away before the cast would make it a huge
// index.
bool InSet(const antlr::BitSet& set, int c) {
  return c >= 0 && set.member(static_cast<unsigned>(c));
}

void LowerAscii(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// The component of a token text: escapes decoded, then UTF-8 to UTF-16.
std::u16string Decoded(const std::string& text) { return ToString(DecodeSymbols(text)); }

// A port text: empty is 0, a value beyond 32 bits saturates.
int32_t PortValue(const std::string& digits) {
  int64_t value = 0;
  for (const char c : digits) {
    value = value * 10 + (c - '0');
    // Stopping at the first value above the limit also keeps the 64-bit sum from overflowing on a
    // long run of digits: 2147483648 gives 2147483647.
    if (value > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(value);
}

// mDEC_OCTET hands over at most three digits, so the sum stays within 999 and cannot overflow.
bool IsIPV4Octet(const std::string& digits) {
  int value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  return value <= kMaxOctet;
}

antlr::RefToken MakeCommonToken() { return antlr::RefToken(new antlr::CommonToken); }

}  // namespace

// The scanner is case-sensitive, so LA gives letters as written; mSCHEME and mHOSTPORT do their
// own lowering.
URIParser::URIParser(antlr::InputBuffer& input) : antlr::CharScanner(input, true) {
  setTokenObjectFactory(MakeCommonToken);
}

void URIParser::Reset() {
  scheme.clear();
  userinfo.clear();
  host.clear();
  // -1 tells a missing port from an empty one, which PortValue turns into 0.
  port = -1;
  path.clear();
  query.clear();
  fragment.clear();
  raw_query.clear();
  has_authority = false;
}

template <typename Rule>
bool URIParser::Try(Rule rule) {
  const unsigned int position = mark();
  // A counter and not a flag, because tries nest: mHOST tries mIPV4ADDRESS, whose mDEC_OCTET tries
  // runs of digits.
  ++inputState->guessing;
  bool matched = true;
  try {
    rule();
  } catch (const antlr::RecognitionException&) {
    matched = false;
  }
  // The input goes back even after a match, so the caller has to run the rule again to consume it.
  rewind(position);
  --inputState->guessing;
  return matched;
}

void URIParser::NoAlternative() { throw antlr::NoViableAltForCharException(LA(1), this); }

antlr::RefToken URIParser::nextToken() {
  try {
    resetText();
    if (LA(1) == EOF_CHAR) {
      uponEOF();
      _returnToken = makeToken(antlr::Token::EOF_TYPE);
    } else if (InSet(LetterSet(), LA(1))) {
      mURI(true);
    } else {
      NoAlternative();
    }
    return _returnToken;
  } catch (const antlr::RecognitionException& e) {
    throw antlr::TokenStreamRecognitionException(const_cast<antlr::RecognitionException&>(e));
  } catch (const antlr::CharStreamIOException& e) {
    // CharStreamIOException derives from CharStreamException, so its handler stands first;
    // otherwise the stream error it carries would be lost.
    throw antlr::TokenStreamIOException(e.io);
  } catch (const antlr::CharStreamException& e) {
    throw antlr::TokenStreamException(e.getMessage());
  }
}

// URI: SCHEME ":" HIER_PART ("?" QUERY)? ("#" FRAGMENT)?
void URIParser::mURI(bool create_token) {
  const size_t begin = text.length();
  const size_t scheme_begin = text.length();
  mSCHEME();
  const std::string scheme_text = TextSince(scheme_begin);
  match(':');
  const size_t path_begin = text.length();
  mHIER_PART();
  if (!Guessing()) {
    scheme = Decoded(scheme_text);
    path = Decoded(TextSince(path_begin));
  }
  if (LA(1) == '?') {
    match('?');
    const size_t query_begin = text.length();
    mQUERY();
    if (!Guessing()) {
      // The hex letters of escapes are already raised by mPCT_ENCODED, so %c3 is kept as %C3.
      raw_query = ToString(TextSince(query_begin));
      query = Decoded(TextSince(query_begin));
    }
  }
  if (LA(1) == '#') {
    match('#');
    const size_t fragment_begin = text.length();
    mQUERY();  // FRAGMENT has the body of QUERY
    if (!Guessing()) fragment = Decoded(TextSince(fragment_begin));
  }
  // The rule stops at the first character it cannot take without failing, for example at a second
  // #. Whether input is left over is for AtEnd to tell.
  if (create_token && !Guessing()) {
    _returnToken = makeToken(URI);
    _returnToken->setText(TextSince(begin));
  }
}

// SCHEME: LETTER ("+" | "-" | "." | DIGIT | "_" | LETTER)+, kept in lower case.
void URIParser::mSCHEME() {
  const size_t begin = text.length();
  mLETTER();
  int passes = 0;
  for (;; ++passes) {
    const int c = LA(1);
    if (c == '+' || c == '-' || c == '.' || c == '_' || IsDigit(c)) {
      match(c);
    } else if (InSet(LetterSet(), c)) {
      mLETTER();
    } else {
      break;
    }
  }
  // A single letter is no scheme, so c:/x fails here.
  if (passes == 0) NoAlternative();
  if (!Guessing()) {
    std::string lowered = TextSince(begin);
    LowerAscii(lowered);
    // The lowered text goes back into the buffer because mURI reads the scheme from there.
    text.replace(begin, std::string::npos, lowered);
  }
}

// HIER_PART: SEPARATOR SEPARATOR AUTHORITY PATH_ABEMPTY | PATH_ABSOLUTE | PATH_ROOTLESS |
// PATH_EMPTY; the text keeps only the path.
void URIParser::mHIER_PART() {
  const int c = LA(1);
  // Both separators are tried together, since a single one begins an absolute path.
  if (IsSeparatorChar(c) && Try([this] {
        mSEPARATOR();
        mSEPARATOR();
      })) {
    const size_t begin = text.length();
    mSEPARATOR();
    mSEPARATOR();
    mAUTHORITY();
    if (!Guessing()) {
      // Drops everything from the two separators to the port; the inner rules have stored what is
      // kept of it. Without this the path would begin with the authority.
      text.erase(begin);
      has_authority = true;
    }
    mPATH_ABEMPTY();
  } else if (IsSeparatorChar(c)) {
    mPATH_ABSOLUTE();
  } else if (InSet(PcharSet(), c)) {
    mPATH_ROOTLESS();
  }
}

// AUTHORITY: (USERINFO "@")? HOSTPORT
void URIParser::mAUTHORITY() {
  // In h:80/x the start reads like a user and password until no @ follows, so the whole USERINFO
  // and its @ are tried before any of it is consumed.
  if (InSet(PcharSet(), LA(1)) && Try([this] {
        mUSERINFO();
        match('@');
      })) {
    mUSERINFO();
    match('@');
  }
  mHOSTPORT();
}

// USERINFO: USER (":" PASSWORD)?; the password is matched and dropped.
void URIParser::mUSERINFO() {
  const size_t begin = text.length();
  mUSER();
  // Copied before the password is matched, so the user ends at the colon.
  const std::string user = TextSince(begin);
  if (LA(1) == ':') {
    match(':');
    mPASSWORD();
  } else if (LA(1) != '@') {
    NoAlternative();
  }
  if (!Guessing()) userinfo = Decoded(user);
}

// USER: (SUB_DELIMS | PCT_ENCODED | UNRESERVED)*
void URIParser::mUSER() {
  for (;;) {
    const int c = LA(1);
    if (IsSubDelim(c)) {
      mSUB_DELIMS();
    } else if (c == '%') {
      mPCT_ENCODED();
    } else if (InSet(UnreservedSet(), c)) {
      mUNRESERVED();
    } else {
      return;
    }
  }
}

// PASSWORD: (SUB_DELIMS | PCT_ENCODED | ":" | UNRESERVED)*
void URIParser::mPASSWORD() {
  for (;;) {
    const int c = LA(1);
    if (IsSubDelim(c)) {
      mSUB_DELIMS();
    } else if (c == '%') {
      mPCT_ENCODED();
    } else if (c == ':') {
      match(':');
    } else if (InSet(UnreservedSet(), c)) {
      mUNRESERVED();
    } else {
      return;
    }
  }
}

// HOSTPORT: HOST (":" PORT)?
void URIParser::mHOSTPORT() {
  const size_t host_begin = text.length();
  mHOST();
  std::string host_text = TextSince(host_begin);
  bool has_port = false;
  std::string port_text;
  if (LA(1) == ':') {
    match(':');
    const size_t port_begin = text.length();
    mPORT();
    port_text = TextSince(port_begin);
    has_port = true;
  }
  if (!Guessing()) {
    // Lowering comes before decoding, so a letter written as an escape keeps its case: %41 stays
    // A. The hex digits of escapes are lowered too, which the decoder accepts.
    LowerAscii(host_text);
    host = Decoded(host_text);
    if (has_port) port = PortValue(port_text);
  }
}

// HOST: IPV4ADDRESS | IP_LITERAL | REG_NAME
void URIParser::mHOST() {
  const int c = LA(1);
  if (IsDigit(c) && Try([this] { mIPV4ADDRESS(); })) {
    mIPV4ADDRESS();
  } else if (c == '[') {
    mIP_LITERAL();
  } else if (Try([this] { mREG_NAME(); })) {
    // mREG_NAME also matches nothing at all, which is how an empty host passes; a broken escape
    // such as %zz makes its try fail.
    mREG_NAME();
  } else {
    NoAlternative();
  }
}

// IP_LITERAL: "[" "]"
void URIParser::mIP_LITERAL() {
  match('[');
  match(']');
}

// IPV4ADDRESS: four DEC_OCTETs separated by ".", each at most 255.
void URIParser::mIPV4ADDRESS() {
  static const char* const kTests[] = {
      " IsIPV4Octet(octet1->getText()) ", " IsIPV4Octet(octet2->getText()) ",
      " IsIPV4Octet(octet3->getText()) ", " IsIPV4Octet(octet4->getText()) "};
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) match('.');
    // Thrown while guessing as well, which is how the try in mHOST learns that a number is too
    // large.
    if (!IsIPV4Octet(mDEC_OCTET())) throw antlr::SemanticException(kTests[octet]);
  }
}

// DEC_OCTET: THREE_DIGITS | TWO_DIGITS | DIGIT, the longest that matches. Its digits are
// gathered here because the octet test runs while guessing too, when no text is kept.
std::string URIParser::mDEC_OCTET() {
  if (!IsDigit(LA(1))) NoAlternative();
  int digits = 1;
  // The longest run is tried first, so 192 is not cut to 19. Both tries rewind, and the loop below
  // consumes the digits.
  if (Try([this] {
        mDIGIT();
        mDIGIT();
        mDIGIT();
      })) {
    digits = 3;
  } else if (Try([this] {
               mDIGIT();
               mDIGIT();
             })) {
    digits = 2;
  }
  std::string octet;
  for (int i = 0; i < digits; ++i) {
    // Copied before mDIGIT moves the input on.
    octet.push_back(static_cast<char>(LA(1)));
    mDIGIT();
  }
  return octet;
}

// REG_NAME: (SUB_DELIMS | PCT_ENCODED | UNRESERVED)*
void URIParser::mREG_NAME() { mUSER(); }

// PORT: DIGIT*
void URIParser::mPORT() {
  while (IsDigit(LA(1))) mDIGIT();
}

// PATH_ABEMPTY: (SEPARATOR SEGMENT)*
void URIParser::mPATH_ABEMPTY() {
  // A segment may be empty, so /a//b keeps both separators.
  while (IsSeparatorChar(LA(1))) {
    mSEPARATOR();
    mSEGMENT();
  }
}

// PATH_ABSOLUTE: SEPARATOR (SEGMENT_NZ (SEPARATOR SEGMENT)*)?
void URIParser::mPATH_ABSOLUTE() {
  mSEPARATOR();
  // mHIER_PART has already taken texts with two leading separators, so this path is a lone
  // separator or has a non-empty first segment.
  if (InSet(PcharSet(), LA(1))) {
    mSEGMENT_NZ();
    mPATH_ABEMPTY();
  }
}

// PATH_ROOTLESS: SEGMENT_NZ (SEPARATOR SEGMENT)*
void URIParser::mPATH_ROOTLESS() {
  mSEGMENT_NZ();
  mPATH_ABEMPTY();
}

// SEGMENT: PCHAR*
void URIParser::mSEGMENT() {
  while (InSet(PcharSet(), LA(1))) mPCHAR();
}

// SEGMENT_NZ: PCHAR+
void URIParser::mSEGMENT_NZ() {
  if (!InSet(PcharSet(), LA(1))) NoAlternative();
  mSEGMENT();
}

// QUERY and FRAGMENT: (SEPARATOR | "?" | PCHAR)*
void URIParser::mQUERY() {
  for (;;) {
    const int c = LA(1);
    if (IsSeparatorChar(c)) {
      mSEPARATOR();
    } else if (c == '?') {
      match('?');
    } else if (InSet(PcharSet(), c)) {
      mPCHAR();
    } else {
      return;
    }
  }
}

// PCHAR: SUB_DELIMS | PCT_ENCODED | ":" | "@" | UNRESERVED
void URIParser::mPCHAR() {
  const int c = LA(1);
  if (IsSubDelim(c)) {
    mSUB_DELIMS();
  } else if (c == '%') {
    mPCT_ENCODED();
  } else if (c == ':' || c == '@') {
    match(c);
  } else if (InSet(UnreservedSet(), c)) {
    mUNRESERVED();
  } else {
    NoAlternative();
  }
}

void URIParser::mSUB_DELIMS() {
  if (!IsSubDelim(LA(1))) NoAlternative();
  match(LA(1));
}

// UNRESERVED: " " | "-" | "." | DIGIT | "_" | "~" | LETTER
void URIParser::mUNRESERVED() {
  const int c = LA(1);
  if (c == ' ' || c == '-' || c == '.' || c == '_' || c == '~' || IsDigit(c)) {
    match(c);
  } else if (InSet(LetterSet(), c)) {
    mLETTER();
  } else {
    NoAlternative();
  }
}

// PCT_ENCODED: "%" HEXDIG HEXDIG, its letters raised.
void URIParser::mPCT_ENCODED() {
  const size_t begin = text.length();
  match('%');
  mHEXDIG();
  mHEXDIG();
  if (!Guessing()) {
    // Raising the letters leaves the decoded byte unchanged, as StringToHexDigit reads both cases.
    for (size_t i = begin; i < text.length(); ++i) {
      if (text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
    }
  }
}

// A bad digit is a recognition failure here, before DecodeSymbols could raise 0x260006 for it.
void URIParser::mHEXDIG() {
  const int c = LA(1);
  if (IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f')) {
    match(c);
  } else {
    NoAlternative();
  }
}

// LETTER: ALPHA | UCS_CHAR (128 to 65535)
void URIParser::mLETTER() {
  // The input is bytes, so each byte of a multi-byte UTF-8 character counts as a letter of its
  // own.
  const int c = LA(1);
  if (InSet(AlphaSet(), c) || (c >= 128 && c <= 65535)) {
    match(c);
  } else {
    NoAlternative();
  }
}

// A mismatch raises a kind of RecognitionException, so Try can catch it.
void URIParser::mDIGIT() { matchRange('0', '9'); }

void URIParser::mSEPARATOR() {
  const int c = LA(1);
  if (!IsSeparatorChar(c)) NoAlternative();
  match(c);
}
