/*
 * Builds message text by appending to one string. Quote walks its input one decoded rune at a time
 * and picks an escape or a plain copy for each; QuoteAtMost finds its cut with the same decoder,
 * then leaves the escaping to Quote. FormatRecord only joins values that are already formatted.
 */
#include "agents/base/text_format.h"

#include "agents/base/internal/utf8.h"

namespace agent::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Go's unicode.IsPrint for non-ASCII runes, without the full Unicode tables: the control, format,
// separator, private-use and non-character ranges are escaped; every other rune counts as
// printable (so unassigned code points are kept as they are).
bool IsPrintNonAscii(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  // Both ends belong to a range, so a single code point appears twice, as in {0xAD, 0xAD}.
  static constexpr Range kNotPrintable[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},      {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},      {0x8E2, 0x8E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},    {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},    {0xD800, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // The mask drops the plane and the lowest bit: 0x1FFFF & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xFFFE and U+xFFFF of every plane
  for (const Range& range : kNotPrintable) {
    if (r >= range.lo && r <= range.hi) return false;
  }
  return true;
}

// Writes exactly `digits` digits, highest first, with leading zeros: 0x1F with 2 digits uses
// shifts 4 and 0 and gives "1f".
void AppendHex(std::string& out, char32_t r, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    const internal::DecodedRune d = internal::DecodeRune(s);
    const char32_t r = d.rune;
    // The width tells a bad byte from a real U+FFFD in the text, which takes three bytes in UTF-8.
    // The byte itself is read from `s`, as the rune no longer holds it.
    if (d.width == 1 && r == internal::kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (r >= 0x20 && r < 0x7F) {
      out += static_cast<char>(r);
    } else if (r >= 0x80 && IsPrintNonAscii(r)) {
      out.append(s.substr(0, d.width));
    } else {
      switch (r) {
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
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(d.width);
  }
  out += '"';
  return out;
}

std::string QuoteAtMost(std::string_view s, std::size_t max_runes) {
  std::size_t end = 0;
  for (std::size_t runes = 0; end < s.size() && runes < max_runes; ++runes) {
    end += internal::DecodeRune(s.substr(end)).width;
  }
  // Reaching the end means nothing was cut: "abc" with a limit of 3 gets no dots, "abcd" does. The
  // dots stand outside the quotes, so they cannot be taken for part of the value.
  if (end == s.size()) return Quote(s);
  return Quote(s.substr(0, end)) + "...";
}

std::string FormatRecord(std::initializer_list<RecordField> fields, RecordStyle style) {
  std::string out = "{";
  bool first = true;
  for (const RecordField& field : fields) {
    if (!first) out += ' ';
    first = false;
    // Names and values go in unescaped; a blank inside a value looks like a field separator.
    if (style == RecordStyle::kWithNames) {
      out += field.name;
      out += ':';
    }
    out += field.value;
  }
  out += '}';
  return out;
}

}  // namespace agent::base
