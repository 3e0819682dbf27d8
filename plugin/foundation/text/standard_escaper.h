#pragma once
// Escaping texts that serve as components of a composed text. The standard escaper has one escape
// character, which makes the character after it literal, and its special characters (the escape
// character and, as a rule, one separator) must be escaped inside a component. A separator is
// unescaped when the run of escape characters right before it has even length. All text is
// UTF-16; positions and counts are unsigned 32-bit code-unit indexes, kNoPosition for none (or no
// limit). Malformed escapes raise 0x15d0518 / 0x15d0519. Escapers never change after creation,
// so one may be shared by any number of threads.
//
//   auto escaper = CreateStandardEscaper(u'/', u'\\');
//   escaper->Escape(u"a/b", 0, AppBackup::kNoPosition);   // a\/b

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/foundation/system/data_enumerator.h"

namespace AppBackup {

inline constexpr std::uint32_t kNoPosition = 0xFFFFFFFF;

class Escaper {
 public:
  // Both work on the range [position, position + count) clipped to the text; an empty range gives
  // the empty text.
  virtual std::u16string Escape(const std::u16string& text, std::uint32_t position,
                                std::uint32_t count) const = 0;
  virtual std::u16string Unescape(const std::u16string& text, std::uint32_t position,
                                  std::uint32_t count) const = 0;
  // The components, unescaped; an empty text has none. Errors of the first component are raised
  // here, later ones by MoveNext.
  virtual std::unique_ptr<DataEnumerator<std::u16string>> Split(const std::u16string& text,
                                                                char16_t separator) const = 0;
  // The position of the first (last) unescaped separator, or kNoPosition. output, when given,
  // receives the unescaped text before (after) it, or the whole text unescaped when none.
  virtual std::uint32_t FindFirstSeparator(const std::u16string& text, char16_t separator,
                                           std::u16string* output) const = 0;
  virtual std::uint32_t FindLastSeparator(const std::u16string& text, char16_t separator,
                                          std::u16string* output) const = 0;
  virtual ~Escaper() = default;
};

inline constexpr std::uint32_t kUnexpectedEscapeEndErrorCode = 0x15d0518;
inline constexpr std::uint32_t kUnbalancedEscapeErrorCode = 0x15d0519;
inline constexpr std::uint32_t kInvalidEnumeratorErrorCode = 0x15d000a;

}  // namespace AppBackup

std::unique_ptr<AppBackup::Escaper> CreateStandardEscaper(char16_t special_character,
                                                          char16_t escape_character);
