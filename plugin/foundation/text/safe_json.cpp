/*
 * Checks the type of a JSON value before reading it and raises an error with a readable message
 * when it does not fit. Member and string access go through ValueShouldBe, and operator[] wraps
 * the member it finds, so lookups can be chained with each step checked.
 */
#include "plugin/foundation/text/safe_json.h"

#include <cstring>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/text/message_format.h"

namespace {

constexpr uint64_t kSiteConstant = 0x161DECD90ACFF25A;
// Fixed numbers recorded in the errors, not positions in this source; the tests expect site_id to
// be kSiteConstant plus the line.
constexpr int32_t kMemberLine = 30;
constexpr int32_t kValueShouldBeLine = 175;

std::u16string Styled(const Json::Value& value) {
  return Utf8ToUtf16String(Json::StyledWriter().write(value).c_str());
}

}  // namespace

const char* JsonTypeName(int type) {
  switch (type) {
    case Json::nullValue:
      return "Null";
    case Json::intValue:
      return "Int";
    case Json::uintValue:
      return "uInt";
    case Json::realValue:
      return "Real";
    case Json::stringValue:
      return "String";
    case Json::booleanValue:
      return "Boolean";
    case Json::arrayValue:
      return "Array";
    case Json::objectValue:
      return "Object";
    default:
      return "Unknown ValueType";
  }
}

void SafeJson::ValueShouldBe(Json::ValueType expected) const {
  // The match is exact: a null does not pass as an object, nor an Int as a uInt.
  if (value_->type() == expected) return;
  const std::u16string text =
      FormatMessageText(GetMessageText(kMsgJsonValueTypeNotValid),
                        {Utf8ToUtf16String(JsonTypeName(value_->type())),
                         Utf8ToUtf16String(JsonTypeName(expected)), Styled(*value_)});
  throw InitErrorWithMessage(
      TARVO_ERROR_SITE_AT(kSiteConstant, "ValueShouldBe", kValueShouldBeLine),
      kJsonValueTypeErrorCode, text.c_str());
}

SafeJson SafeJson::operator[](const char* name) const {
  // Must precede the lookup, since jsoncpp's find raises its own error for an array or a string.
  ValueShouldBe(Json::objectValue);
  // A null pointer means missing, while a member holding null is found and wrapped.
  if (const Json::Value* member = value_->find(name, name + std::strlen(name)); member != nullptr) {
    return SafeJson(member);
  }
  const std::u16string text = FormatMessageText(GetMessageText(kMsgJsonMemberMissing),
                                                {Utf8ToUtf16String(name), Styled(*value_)});
  throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "operator[]", kMemberLine),
                             kJsonMemberMissingErrorCode, text.c_str());
}

bool SafeJson::SafeJsonIsMember(const char* name) const {
  ValueShouldBe(Json::objectValue);
  return value_->isMember(name);
}

std::string SafeJson::SafeJsonAsString() const {
  // Without this check asString would turn a number such as 5 into "5" instead of failing.
  ValueShouldBe(Json::stringValue);
  return value_->asString();
}
