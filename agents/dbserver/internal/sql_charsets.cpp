#include "agents/dbserver/internal/sql_charsets.h"

#include <array>
#include <charconv>

namespace agent::dbserver::internal {

namespace {

using MultiByte = SqlCharset::MultiByte;

// Every client character set of MariaDB 10.11 (SHOW CHARACTER SET, but for the four no client
// may use). The columns: the bytes the set takes as blanks beyond tab to carriage return and
// space; those after "--" that start a comment beyond 0x01 to 0x20 (a NUL would
// too, but ends it at once, and the server then refuses the statement); the one-byte characters of
// a name beyond "$", digits, ASCII letters and "_"; the bytes of a user variable's name beyond
// those of a name and ".". Each set's ctype table in the server decides them (a byte the table
// calls a space, a control, a letter or a digit), not the character the byte stands for.
const auto& Charsets() {
  static const std::array kCharsets = {
      SqlCharset("armscii8", MultiByte::kNone, "A0", "7F A0", "B2-FD", ""),
      SqlCharset("ascii", MultiByte::kNone, "", "7F", "", ""),
      SqlCharset("big5", MultiByte::kBig5, "", "7F", "", "A1-F9"),
      SqlCharset("binary", MultiByte::kNone, "", "7F", "", ""),
      SqlCharset("cp1250", MultiByte::kNone, "A0", "7F-81 83 88 90 98 A0",
                 "8A 8C-8F 9A 9C-9F A3 A5 A7 AA AF B3 B9-BA BC BE-D6 D8-F6 F8-FE", ""),
      SqlCharset("cp1251", MultiByte::kNone, "", "",
                 "80-81 83 8A 8C-90 9A 9C-9F A1-A3 A5 A8 AA AF B2-B4 B8 BA BC-FF", ""),
      SqlCharset("cp1256", MultiByte::kNone, "", "7F", "81 83 8C-8E 90 9C C1-D6 D8-F6 F8-FC", ""),
      SqlCharset("cp1257", MultiByte::kNone, "", "", "A8 AA AF B8 BA BF-D6 D8-F6 F8-FE", ""),
      SqlCharset("cp850", MultiByte::kNone, "", "7F FF",
                 "80-9B 9D A0-A5 B5-B7 C6-C7 D0-D8 DE E0-E5 E7-ED", ""),
      SqlCharset("cp852", MultiByte::kNone, "FF", "FF",
                 "80-9D 9F-A9 AB-AD B5-B8 BD-BE C6-C7 D0-D8 DD-DE E0-EE FB-FD", ""),
      SqlCharset("cp866", MultiByte::kNone, "FF", "FF", "80-AF E0-F7", ""),
      SqlCharset("cp932", MultiByte::kSjis, "", "7F", "", ""),
      SqlCharset("dec8", MultiByte::kNone, "A0", "7F A0", "C0-D6 D8-F6 F8-FF", ""),
      SqlCharset("eucjpms", MultiByte::kUjis, "", "7F", "", ""),
      SqlCharset("euckr", MultiByte::kEuckr, "", "7F", "", ""),
      SqlCharset("gb2312", MultiByte::kGb2312, "", "7F", "", "A1-FE"),
      SqlCharset("gbk", MultiByte::kGbk, "", "7F", "", "A1-FE"),
      SqlCharset("geostd8", MultiByte::kNone, "A0", "7F A0", "C0-E5", ""),
      SqlCharset("greek", MultiByte::kNone, "A0", "7F A0", "B6 B8-BA BC BE-D1 D3-FE", ""),
      SqlCharset("hebrew", MultiByte::kNone, "A0", "7F A0 FD-FE", "E0-FA", ""),
      SqlCharset("hp8", MultiByte::kNone, "", "7F-A0 B1-B2 F2-F5 FF",
                 "C5 CC CE-D0 D3-D4 D7-D8 DA-DC", ""),
      SqlCharset("keybcs2", MultiByte::kNone, "FF", "FF", "80-AB E0-E5 E7-EB ED-EE", ""),
      SqlCharset("koi8r", MultiByte::kNone, "", "7F", "A3 B3 C0-FF", ""),
      SqlCharset("koi8u", MultiByte::kNone, "", "7F", "A3-A4 A6-A7 AD B3-B4 B6-B7 BD C0-FF", ""),
      SqlCharset("latin1", MultiByte::kNone, "A0", "7F A0",
                 "83 8A 8C 8E 9A 9C 9E-9F C0-D6 D8-F6 F8-FF", ""),
      SqlCharset("latin2", MultiByte::kNone, "A0", "A0",
                 "A1 A3 A5-A6 A9-AC AE-AF B1 B3 B5-B6 B9-BC BE-CF D1-D6 D8-DE E0-F6 F8-FE", ""),
      SqlCharset("latin5", MultiByte::kNone, "A0", "7F A0", "C0-D6 D8-F6 F8-FF", ""),
      SqlCharset("latin7", MultiByte::kNone, "A0", "7F 81 83 88 8A 8C 90 98 9A 9C 9F-A1 A5",
                 "80 AA AF BA BF-D6 D8-F6 F8-FE", ""),
      SqlCharset("macce", MultiByte::kNone, "", "",
                 "80-9F A2 A7 AB AE-B1 B4-B5 B8-C1 C4-C5 CB-CF D8-DB DE-E1 E4-FE", ""),
      SqlCharset("macroman", MultiByte::kNone, "", "80 CB E5",
                 "81-9F A7 AE-AF BE-BF C4 CC-CD D8-D9 E6-EF F1-F5", ""),
      SqlCharset("sjis", MultiByte::kSjis, "", "7F", "", ""),
      // Its letters stand where ASCII has brackets and braces; the variables' scan, which asks
      // another question of the table, takes "@", "\", "`" and "|" too.
      SqlCharset("swe7", MultiByte::kNone, "", "7F", "5B 5D-5E 7B 7D-7E", "40 5C 60 7C"),
      SqlCharset("tis620", MultiByte::kNone, "", "7F", "", ""),
      SqlCharset("ujis", MultiByte::kUjis, "", "7F", "", ""),
      // The variables' scan takes every byte of a multi-byte character, one by one.
      SqlCharset("utf8mb3", MultiByte::kUtf8mb3, "", "7F", "", "80-FE"),
      SqlCharset("utf8mb4", MultiByte::kUtf8mb4, "", "7F", "", "80-FE"),
  };
  return kCharsets;
}

std::bitset<256> Bytes(std::string_view ranges) {
  std::bitset<256> out;
  while (!ranges.empty()) {
    const std::size_t space = ranges.find(' ');
    const std::string_view range = ranges.substr(0, space);
    unsigned first = 0;
    unsigned last = 0;
    std::from_chars(range.data(), range.data() + 2, first, 16);
    last = first;
    if (range.size() == 5) std::from_chars(range.data() + 3, range.data() + 5, last, 16);
    for (unsigned c = first; c <= last && c < 256; ++c) out.set(c);
    if (space == std::string_view::npos) break;
    ranges.remove_prefix(space + 1);
  }
  return out;
}

bool In(unsigned char c, unsigned first, unsigned last) { return c >= first && c <= last; }

// The length of the multi-byte character `lead` begins, its next bytes `next` (as many as
// there are), or 0.
std::size_t MultiByteLength(MultiByte set, unsigned char lead, std::string_view next) {
  const auto at = [&](std::size_t i) -> int {
    return i < next.size() ? static_cast<unsigned char>(next[i]) : -1;
  };
  const auto is = [&](std::size_t i, unsigned first, unsigned last) {
    const int c = at(i);
    return c >= 0 && In(static_cast<unsigned char>(c), first, last);
  };
  switch (set) {
    case MultiByte::kNone:
      return 1;
    case MultiByte::kBig5:
      return In(lead, 0xA1, 0xF9) && (is(0, 0x40, 0x7E) || is(0, 0xA1, 0xFE)) ? 2 : 0;
    case MultiByte::kSjis:
      // Half-width katakana are one byte.
      if (In(lead, 0xA1, 0xDF)) return 1;
      return (In(lead, 0x81, 0x9F) || In(lead, 0xE0, 0xFC)) &&
                     (is(0, 0x40, 0x7E) || is(0, 0x80, 0xFC))
                 ? 2
                 : 0;
    case MultiByte::kGbk:
      return In(lead, 0x81, 0xFE) && (is(0, 0x40, 0x7E) || is(0, 0x80, 0xFE)) ? 2 : 0;
    case MultiByte::kEuckr:
      return In(lead, 0x81, 0xFE) && (is(0, 0x41, 0x5A) || is(0, 0x61, 0x7A) || is(0, 0x81, 0xFE))
                 ? 2
                 : 0;
    case MultiByte::kGb2312:
      return In(lead, 0xA1, 0xF7) && is(0, 0xA1, 0xFE) ? 2 : 0;
    case MultiByte::kUjis:
      if (lead == 0x8E) return is(0, 0xA1, 0xDF) ? 2 : 0;
      if (lead == 0x8F) return is(0, 0xA1, 0xFE) && is(1, 0xA1, 0xFE) ? 3 : 0;
      return In(lead, 0xA1, 0xFE) && is(0, 0xA1, 0xFE) ? 2 : 0;
    case MultiByte::kUtf8mb3:
    case MultiByte::kUtf8mb4:
      if (In(lead, 0xC2, 0xDF)) return is(0, 0x80, 0xBF) ? 2 : 0;
      if (In(lead, 0xE0, 0xEF)) {
        return is(0, lead == 0xE0 ? 0xA0 : 0x80, 0xBF) && is(1, 0x80, 0xBF) ? 3 : 0;
      }
      if (set == MultiByte::kUtf8mb4 && In(lead, 0xF0, 0xF4)) {
        const unsigned first = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned last = lead == 0xF4 ? 0x8F : 0xBF;
        return is(0, first, last) && is(1, 0x80, 0xBF) && is(2, 0x80, 0xBF) ? 4 : 0;
      }
      return 0;
  }
  return 0;
}

}  // namespace

SqlCharset::SqlCharset(std::string_view name, MultiByte multi_byte, std::string_view blank,
                       std::string_view dash_comment, std::string_view name_bytes,
                       std::string_view variable_bytes)
    : name_(name),
      multi_byte_(multi_byte),
      blank_(Bytes("09-0D 20") | Bytes(blank)),
      dash_comment_(Bytes("01-20") | Bytes(dash_comment)),
      name_byte_(Bytes("24 30-39 41-5A 5F 61-7A") | Bytes(name_bytes)),
      variable_byte_(name_byte_ | Bytes("2E") | Bytes(variable_bytes)) {}

const SqlCharset* SqlCharset::Find(std::string_view name) {
  if (name == "utf8") name = "utf8mb3";
  for (const SqlCharset& set : Charsets()) {
    if (set.name() == name) return &set;
  }
  return nullptr;
}

std::vector<std::string_view> SqlCharset::Names() {
  std::vector<std::string_view> out;
  for (const SqlCharset& set : Charsets()) out.push_back(set.name());
  return out;
}

std::size_t SqlCharset::CharLength(std::string_view s, std::size_t i) const {
  const auto lead = static_cast<unsigned char>(s[i]);
  if (lead < 0x80 || multi_byte_ == MultiByte::kNone) return 1;
  return MultiByteLength(multi_byte_, lead, s.substr(i + 1, 3));
}

}  // namespace agent::dbserver::internal
