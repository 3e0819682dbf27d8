#include "plugin/uri/uri_encoding.h"

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/parameter_error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/utf8.h"

namespace {

constexpr uint64_t kSiteConstant = 0x3E7A19C05D2B8F40;
constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

bool IsSymbolAllowed(unsigned char byte, uint32_t allowed) {
  switch (byte) {
    case ' ':
    case '"':
    case '#':
    case '<':
    case '>':
    case '[':
    case ']':
    case '^':
    case '`':
    case '{':
    case '}':
      return false;
    case '/':
    case '\\':
      return (allowed & kAllowSeparators) != 0;
    case '?':
      return (allowed & kAllowQuestionMark) != 0;
    case ':':
      return (allowed & kAllowColon) != 0;
    case '&':
      return (allowed & kAllowAmpersand) != 0;
    case '=':
      return (allowed & kAllowEquals) != 0;
    case '+':
      return (allowed & kAllowPlus) != 0;
    case '@':
      return (allowed & kAllowAt) != 0;
    case '%':
      return (allowed & kAllowPercent) != 0;
    case ';':
      return (allowed & kAllowSemicolon) != 0;
    default:
      return true;
  }
}

std::string HexDigitToString(uint32_t value) {
  if (value > 15) {
    TARVO_SAFE_ASSERT(false);
    return "0";
  }
  return std::string(1, kHexDigits[value]);
}

uint32_t StringToHexDigit(char byte) {
  if (byte >= '0' && byte <= '9') return static_cast<uint32_t>(byte - '0');
  if (byte >= 'a' && byte <= 'f') return static_cast<uint32_t>(byte - 'a' + 10);
  if (byte >= 'A' && byte <= 'F') return static_cast<uint32_t>(byte - 'A' + 10);
  const char16_t symbol[] = {static_cast<char16_t>(static_cast<unsigned char>(byte)), 0};
  throw MakeParameterError(TARVO_ERROR_SITE(kSiteConstant), kUriPercentSymbolError,
                           GetMessageText(kMsgUriPercentSymbol), {{"symbol", symbol}});
}

std::string EncodeSymbols(const std::string& text, uint32_t allowed) {
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte <= 0x7E && IsSymbolAllowed(byte, allowed)) {
      encoded.push_back(c);
    } else {
      encoded.push_back('%');
      encoded += HexDigitToString(byte >> 4);
      encoded += HexDigitToString(byte & 0x0F);
    }
  }
  return encoded;
}

std::string DecodeSymbols(const std::string& text) {
  std::string decoded;
  decoded.reserve(text.size());
  try {
    size_t i = 0;
    while (i < text.size()) {
      if (text[i] == '%' && i + 2 < text.size()) {
        const uint32_t high = StringToHexDigit(text[i + 1]);
        const uint32_t low = StringToHexDigit(text[i + 2]);
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 3;
      } else {
        decoded.push_back(text[i]);
        i += 1;
      }
    }
  } catch (const Common::Error& cause) {
    Common::Error error =
        MakeParameterError(TARVO_ERROR_SITE(kSiteConstant), kUriDecodeError,
                           GetMessageText(kMsgUriDecodeFailed), {{"string", text.c_str()}});
    throw SetErrorCause(error, cause);
  }
  return decoded;
}

std::u16string ToString(const std::string& text) {
  std::u16string result;
  if (!Utf8ToUtf16(result, text.c_str(), kUpToTerminator)) {
    throw MakeParameterError(TARVO_ERROR_SITE(kSiteConstant), kUriConversionError,
                             GetMessageText(kMsgUriConversionFailed), {{"string", text.c_str()}});
  }
  return result;
}

std::string ToNarrowString(const std::u16string& text) {
  std::string result;
  Utf16ToUtf8(result, text.c_str(), kUpToTerminator);
  return result;
}

std::u16string EncodeUriString(const std::u16string& text, uint32_t allowed) {
  return ToString(EncodeSymbols(ToNarrowString(text), allowed));
}

std::u16string DecodeUriString(const std::u16string& text) {
  return ToString(DecodeSymbols(ToNarrowString(text)));
}

bool IsPathSeparator(char16_t c) { return c == u'/' || c == u'\\'; }
