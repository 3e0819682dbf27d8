#include "plugin/foundation/text/decimal_number.h"

#include <string>

#include "plugin/foundation/text/number_text.h"
#include "plugin/foundation/text/string_utils.h"

// The number test passes a sign; the parser then refuses it, which leaves bare digits only.

bool ParseUInt64FromU16(std::u16string_view text, uint64_t& value) {
  value = 0;
  if (!IsNumberWide(text)) return false;
  return ParseNumberText(value, std::u16string(text).c_str(), 10);
}

bool ParseUInt64FromString(std::string_view text, uint64_t& value) {
  value = 0;
  if (!IsNumber(text)) return false;
  return ParseUInt64(value, std::string(text).c_str(), 10);
}
