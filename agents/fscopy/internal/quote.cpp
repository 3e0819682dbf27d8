/*
 * Turns arbitrary bytes into a double-quoted string for display. Each step decodes one UTF-8
 * sequence from the front of the text, then escapes it or copies it unchanged; bytes that do not
 * decode are shown in hex, so broken input still gives a result.
 */
#include "agents/fscopy/internal/quote.h"

#include <fmt/format.h>

namespace agent::fscopy::internal {

namespace {

// Length of the valid UTF-8 sequence at the start of `s` (0 when invalid), and its code point.
std::size_t DecodeRune(std::string_view s, char32_t& rune) {
  // Needs at least one byte in s, which the loop in Quote ensures.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len = 0;
  // Smallest code point that needs this length. It rejects overlong forms: C0 AF would decode to
  // 0x2F, below 0x80.
  char32_t min = 0;
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    rune = (rune << 6) | (b & 0x3F);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    char32_t rune = 0;
    const std::size_t len = DecodeRune(text, rune);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      // Drops just the one byte, so a valid character after a broken lead byte survives: E2 41
      // becomes \xe2A.
      text.remove_prefix(1);
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (rune < 0x20 || rune == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
        } else if (rune >= 0x80 && rune < 0xA0) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
        } else {
          out.append(text.substr(0, len));
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
  return out;
}

}  // namespace agent::fscopy::internal
