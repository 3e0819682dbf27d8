/*
 * Turns bytes into standard base64 and back, and guesses whether a given text is base64 or plain.
 * The encoder and decoder share one alphabet, whose index is the six-bit value of a character. The
 * two lenient functions build on the strict decoder: the JSON one first looks for text that reads
 * as JSON, and hands the rest to the other, which falls back to the input.
 */
#include "agents/base/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "agents/base/log.h"

namespace agent::base {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string EncodeStdBase64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups of three: 5 bytes give (5 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t triple = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      triple <<= 8;
      // Without the unsigned cast, a byte such as 0xFF could sign-extend and overwrite the bytes
      // already shifted up.
      if (j < n) triple |= static_cast<unsigned char>(bytes[i + j]);
    }
    out.push_back(kAlphabet[(triple >> 18) & 63]);
    out.push_back(kAlphabet[(triple >> 12) & 63]);
    // With "ab", n is 2 and the triple 0x616200, so the indexes 24, 22 and 8 give "YWI" and the
    // fourth place is '='.
    out.push_back(n > 1 ? kAlphabet[(triple >> 6) & 63] : '=');
    out.push_back(n > 2 ? kAlphabet[triple & 63] : '=');
  }
  return out;
}

std::optional<std::string> DecodeStdBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean.push_back(c);
  }
  // Lets the loop below read four characters at a time; empty text passes and decodes to an empty
  // string, not to nullopt.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    // Padded places stay zero, so they add nothing to the triple.
    std::array<int, 4> v{};
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = clean[i + j];
      if (c == '=') {
        // Padding only at the very end, in the last one or two places.
        if (i + 4 != clean.size() || j < 2) return std::nullopt;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      const auto at = kAlphabet.find(c);
      if (at == std::string_view::npos) return std::nullopt;
      v[j] = static_cast<int>(at);
    }
    const int triple = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>((triple >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((triple >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(triple & 0xFF));
  }
  return out;
}

std::string DecodeBase64OrPlain(std::string_view text) {
  if (std::optional<std::string> decoded = DecodeStdBase64(text)) return std::move(*decoded);
  LogWarn("Failed to base64 decode. Will proceed assuming plain text input");
  return std::string(text);
}

std::string DecodeBase64OrPlainJson(std::string_view text) {
  constexpr std::string_view kJsonSpace = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kJsonSpace);
  if (first != std::string_view::npos) {
    const std::string_view trimmed =
        text.substr(first, text.find_last_not_of(kJsonSpace) - first + 1);
    // Only the test uses the trimmed view; the text is returned with its outer whitespace intact.
    const char c = trimmed.front();
    if (c == '{' || c == '[' || c == '"' || trimmed == "null" || trimmed == "true" ||
        trimmed == "false") {
      return std::string(text);
    }
  }
  return DecodeBase64OrPlain(text);
}

}  // namespace agent::base
