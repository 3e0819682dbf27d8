// Type-checked access to a jsoncpp value that came from another program: a wrong type or a
// missing member becomes a `Common::Error` naming what was expected and showing the value.
// The accessor does not own the value, which must outlive it.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "platform/hostcommon/error.h"

inline constexpr uint32_t kJsonValueTypeErrorCode = 0xac0006;
inline constexpr uint32_t kJsonMemberMissingErrorCode = 0xac0007;

class SafeJson {
 public:
  explicit SafeJson(const Json::Value* value) : value_(value) {}

  // Raises 0xac0006 when the value is not of type `expected`.
  void ValueShouldBe(Json::ValueType expected) const;
  // The member `name` of an object; raises 0xac0006 for a non-object, 0xac0007 when missing.
  SafeJson operator[](const char* name) const;
  // Whether the object has the member (a null member counts); raises 0xac0006 for a non-object.
  bool SafeJsonIsMember(const char* name) const;
  // The text of a string value; raises 0xac0006 otherwise.
  std::string SafeJsonAsString() const;

  const Json::Value& Value() const { return *value_; }

 private:
  const Json::Value* value_;
};

inline SafeJson WrapJsonValue(const Json::Value& value) { return SafeJson(&value); }

// The name messages use for a jsoncpp type number.
const char* JsonTypeName(int type);
