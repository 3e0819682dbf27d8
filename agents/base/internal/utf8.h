#pragma once
// UTF-8 decoding with Go's rules (overlong forms, surrogates and values past U+10FFFF are
// invalid), shared by the quoting and JSON writers of this folder.

#include <cstddef>
#include <string>
#include <string_view>

namespace agent::base::internal {

struct DecodedRune {
  char32_t rune;      // kRuneError for an invalid sequence
  std::size_t width;  // bytes consumed; 1 for an invalid sequence
};

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the rune at the start of `s` (which must be non-empty).
DecodedRune DecodeRune(std::string_view s);

}  // namespace agent::base::internal
