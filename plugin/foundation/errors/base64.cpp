/*
 * Packs each three input bytes into a 24-bit group and writes it as four 6-bit indices into the
 * alphabet, then handles one or two left-over bytes.
 */
#include "plugin/foundation/errors/base64.h"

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
  // Missing bytes count as zero bits: the single byte 0x4D gives indices 19 and 16, "TQ" in the
  // standard alphabet, then "==" when padding.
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
