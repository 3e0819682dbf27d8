/*
 * Converts UUIDs between text and 16 bytes. Parse chooses the accepted layout by length alone,
 * strips any wrapping down to the 36-character form and reads the hex pairs; String writes them
 * back at the same offsets, so the offset table must fit both directions.
 */
#include "agents/plesk/uuid.h"

#include <fmt/format.h>

namespace agent::plesk {
namespace {

// 32 hex digits and 4 dashes.
constexpr std::size_t kCanonicalLength = 36;
constexpr std::string_view kUrnPrefix = "urn:uuid:";
// Offsets of the hex pairs within the canonical form.
constexpr std::size_t kPairOffsets[16] = {0,  2,  4,  6,  9,  11, 14, 16,
                                          19, 21, 24, 26, 28, 30, 32, 34};

// Returns -1 for a non-hex character; callers test for it before shifting.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

base::Result<Uuid> Uuid::Parse(std::string_view text) {
  const base::Error bad_format = base::NewError("invalid UUID format");
  Uuid uuid;
  if (text.size() == 32) {
    for (std::size_t i = 0; i < 16; ++i) {
      const int hi = HexDigit(text[2 * i]);
      const int lo = HexDigit(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return bad_format;
      // The first digit is the high half: "a7" gives 10 << 4 | 7 = 167.
      uuid.bytes_[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return uuid;
  }
  std::string_view canonical = text;
  if (text.size() == kCanonicalLength + kUrnPrefix.size()) {
    // The prefix has 9 characters, so this branch sees a length of 45; the comparison is
    // case-sensitive.
    if (!text.starts_with(kUrnPrefix))
      return base::NewError("invalid urn prefix: " +
                            std::string(text.substr(0, kUrnPrefix.size())));
    canonical = text.substr(kUrnPrefix.size());
  } else if (text.size() == kCanonicalLength + 2) {
    if (text.front() != '{' || text.back() != '}') return bad_format;
    canonical = text.substr(1, kCanonicalLength);
  } else if (text.size() != kCanonicalLength) {
    return base::NewError(fmt::format("invalid UUID length: {}", text.size()));
  }
  // The pair offsets skip positions 8, 13, 18 and 23, so a wrong separator would go unnoticed
  // without this check.
  if (canonical[8] != '-' || canonical[13] != '-' || canonical[18] != '-' || canonical[23] != '-') {
    return bad_format;
  }
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = HexDigit(canonical[kPairOffsets[i]]);
    const int lo = HexDigit(canonical[kPairOffsets[i] + 1]);
    if (hi < 0 || lo < 0) return bad_format;
    uuid.bytes_[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return uuid;
}

std::string Uuid::String() const {
  // Starts as 36 dashes; the loop overwrites all but the four separators.
  std::string out(kCanonicalLength, '-');
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 16; ++i) {
    out[kPairOffsets[i]] = kHex[bytes_[i] >> 4];
    out[kPairOffsets[i] + 1] = kHex[bytes_[i] & 0xf];
  }
  return out;
}

}  // namespace agent::plesk
