/*
 * Converts bytes to Base64 text and back, 24 bits at a time. The encoder writes through a bare
 * pointer into the caller's memory and returns the new end, while the decoder builds a string and
 * reports bad text through its result. The alphabet is the caller's choice when encoding but fixed
 * when decoding.
 */
#include "plugin/foundation/text/base64.h"

#include <cstdint>

char* EncodeBase64(char* output, const unsigned char* begin, const unsigned char* end,
                   const char* alphabet, bool pad) {
  while (end - begin >= 3) {
    const unsigned group = begin[0] << 16 | begin[1] << 8 | begin[2];
    *output++ = alphabet[(group >> 18) & 0x3F];
    *output++ = alphabet[(group >> 12) & 0x3F];
    *output++ = alphabet[(group >> 6) & 0x3F];
    *output++ = alphabet[group & 0x3F];
    begin += 3;
  }
  const auto remaining = end - begin;
  if (remaining == 0) return output;
  // The missing bytes count as zero bits: "f" (0x66) gives 0x660000, whose top two sextets are 25
  // and 32, so "Zg".
  const unsigned group = begin[0] << 16 | (remaining == 2 ? begin[1] << 8 : 0);
  *output++ = alphabet[(group >> 18) & 0x3F];
  *output++ = alphabet[(group >> 12) & 0x3F];
  if (remaining == 2) *output++ = alphabet[(group >> 6) & 0x3F];
  if (pad) {
    *output++ = '=';
    if (remaining == 1) *output++ = '=';
  }
  return output;
}

namespace {

bool IsSkipped(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The 6-bit value of a standard-alphabet character, or -1.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// The output is cleared before the text is read, so the range must not point into it.
bool DecodeBase64(std::string& output, const char* begin, const char* end) {
  output.clear();
  uint32_t group = 0;
  int count = 0;    // characters of the current group
  int padding = 0;  // "=" seen at the group's end
  for (const char* at = begin; at != end; ++at) {
    const char c = *at;
    if (IsSkipped(c)) continue;
    if (padding > 0 && c != '=') return false;  // only skipped characters after the padding
    if (c == '=') {
      // A completed group resets count to 0, so this also refuses "=" straight after four
      // characters, as in "TWFu=".
      if (count + padding < 2 || count + padding >= 4) return false;
      ++padding;
      // Two characters carry 12 bits, of which the low 4 are filler: "TQ" gives 19 and 16, so
      // 0x4D0, and the shift leaves 0x4D, "M". Waiting for the group's last "=" keeps a
      // half-padded group from producing bytes.
      if (count + padding == 4 && count == 2) output.push_back(static_cast<char>(group >> 4));
      if (count + padding == 4 && count == 3) {
        output.push_back(static_cast<char>(group >> 10));
        output.push_back(static_cast<char>(group >> 2));
      }
      continue;
    }
    const int value = Base64Value(static_cast<unsigned char>(c));
    if (value < 0) return false;
    group = group << 6 | static_cast<uint32_t>(value);
    if (++count == 4) {
      output.push_back(static_cast<char>(group >> 16));
      output.push_back(static_cast<char>(group >> 8));
      output.push_back(static_cast<char>(group));
      group = 0;
      count = 0;
    }
  }
  // "TQ=" ends with 2 + 1 = 3 places filled and is refused here.
  if (padding > 0) return count + padding == 4;
  return count == 0;
}
