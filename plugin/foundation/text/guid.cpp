/*
 * Makes random GUIDs and converts them to and from text with one pattern shared by printing and
 * scanning. Parsing has two levels: ParseGuid is a lenient scan that reports failure by its
 * result, while ToGuid first demands an exact shape, then runs the same scan and raises an error
 * if either step fails.
 */
#include "plugin/foundation/text/guid.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/foundation/text/random_bytes.h"

namespace {

constexpr std::uint64_t kToGuidSiteConstant = 0x04B439A0AC62FF9A;
// Used by both snprintf and sscanf. When scanning, the "%hX" fields need unsigned short variables
// and the "%02X" fields need unsigned int.
constexpr const char* kGuidFormat = "%08X-%04hX-%04hX-%02X%02X-%02X%02X%02X%02X%02X%02X";
constexpr std::size_t kGuidTextLength = 36;

[[noreturn]] void ThrowConversionError(const std::string& text, int line) {
  const std::unique_ptr<char16_t[]> wide(WidenAnsiText(text.c_str()));
  throw MakeErrorWithArgument(
      TARVO_ERROR_SITE_AT(kToGuidSiteConstant, "ToGuid", line), kGuidConversionErrorCode,
      GetMessageText(kMsgCannotConvertStringToGuid), std::u16string(wide.get()));
}

bool HasGuidShape(const std::string& text) {
  // ParseGuid takes a C string and would stop at an embedded null, so such a text is rejected
  // here.
  if (std::strlen(text.c_str()) != text.size()) return false;
  std::size_t start = 0;
  if (text.size() == kGuidTextLength + 2 && text.front() == '{' && text.back() == '}') {
    start = 1;
  } else if (text.size() != kGuidTextLength) {
    return false;
  }
  for (std::size_t i = 0; i < kGuidTextLength; ++i) {
    const char c = text[start + i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-' && c != ' ') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool GenerateGuid(Common::Guid& guid, std::int32_t kind) {
  if (kind != kRandomGuid) {
    SafeAssertFailed("false", "guid", 56);
    return false;
  }
  // Filled and adjusted apart from guid, so a failure leaves the caller's value as it was.
  Common::Guid generated;
  if (!GetRandomBytes(&generated, sizeof(generated), false)) return false;
  // The top two bits become 10 for the variant, so 0xFF turns into 0xBF; the next line puts
  // version 4 into the top digit, so 0xFFFF turns into 0x4FFF.
  generated.data4[0] = static_cast<std::uint8_t>((generated.data4[0] & 0x3F) | 0x80);
  generated.data3 = static_cast<std::uint16_t>((generated.data3 & 0x0FFF) | 0x4000);
  guid = generated;
  return true;
}

std::string GuidToString(const Common::Guid& guid) {
  // Each field prints at full width: 32 digits and 4 hyphens, plus the terminating null.
  char text[kGuidTextLength + 1];
  std::snprintf(text, sizeof(text), kGuidFormat, guid.data1, guid.data2, guid.data3, guid.data4[0],
                guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5],
                guid.data4[6], guid.data4[7]);
  return std::string(text, kGuidTextLength);
}

bool ParseGuid(Common::Guid& guid, const char* text) {
  if (text == nullptr) {
    SafeAssertFailed("t", "guid", 88);
    return false;
  }
  unsigned int data1 = 0;
  unsigned short data2 = 0;
  unsigned short data3 = 0;
  unsigned int bytes[8] = {};
  const int fields = std::sscanf(text, kGuidFormat, &data1, &data2, &data3, &bytes[0], &bytes[1],
                                 &bytes[2], &bytes[3], &bytes[4], &bytes[5], &bytes[6], &bytes[7]);
  // Three groups and eight bytes make 11 fields. The scan writes to locals, so stopping midway
  // leaves guid unchanged.
  if (fields < 11) return false;
  guid.data1 = data1;
  guid.data2 = data2;
  guid.data3 = data3;
  for (int i = 0; i < 8; ++i) guid.data4[i] = static_cast<std::uint8_t>(bytes[i]);
  return true;
}

Common::Guid ToGuid(const std::string& text) {
  Common::Guid guid;
  // The shape check comes first because the scan alone accepts trailing text and short groups. The
  // two line values tell which step failed.
  if (!HasGuidShape(text)) ThrowConversionError(text, 37);
  if (!ParseGuid(guid, text.c_str())) ThrowConversionError(text, 43);
  return guid;
}

Common::Guid ToGuidFromWide(const std::u16string& text) { return ToGuid(ConvertToUtf8(text)); }
