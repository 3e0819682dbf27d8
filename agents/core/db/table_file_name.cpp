#include "agents/core/db/table_file_name.h"

#include <fmt/format.h>

namespace agent::core {
namespace {

bool SafeAscii(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// Ranges in which the servers write letters as two characters from their own tables.
bool HasTwoCharacterForm(char32_t c) {
  return (c >= 0x00C0 && c <= 0x05FF) || (c >= 0x1E00 && c <= 0x1FFF) ||
         (c >= 0x2160 && c <= 0x217F) || (c >= 0x24B0 && c <= 0x24EF) ||
         (c >= 0xFF20 && c <= 0xFF5F);
}

// Decodes one UTF-8 character at `i`, advancing it; nullopt for a malformed sequence.
std::optional<char32_t> NextCodePoint(std::string_view s, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  int extra = 0;
  char32_t c = 0;
  if (lead < 0x80) {
    c = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    c = lead & 0x0F;
  } else {
    return std::nullopt;  // four-byte characters do not fit the four hex digits
  }
  if (extra > 0 && i + extra >= s.size()) return std::nullopt;
  for (int k = 1; k <= extra; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // An over-long form would give a second spelling of a shorter character ("\xC1\xA1" of "a"),
  // and a surrogate half is no character: two names of one backup could then share a file.
  if ((extra == 1 && c < 0x80) || (extra == 2 && c < 0x800)) return std::nullopt;
  if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;
  i += extra + 1;
  return c;
}

}  // namespace

std::optional<std::string> TableFileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto c = NextCodePoint(name, i);
    if (!c || HasTwoCharacterForm(*c)) return std::nullopt;
    if (SafeAscii(*c)) {
      out.push_back(static_cast<char>(*c));
    } else {
      out += fmt::format("@{:04x}", static_cast<unsigned>(*c));
    }
  }
  return out;
}

}  // namespace agent::core
