#include "agents/base/json_decode.h"

#include <algorithm>

namespace agent::base {

Result<nlohmann::json> ParseJson(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    // Drop the library's "[json.exception...] " tag; keep where and why.
    std::string what = e.what();
    if (const auto end = what.find("] "); what.starts_with("[") && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    return NewError("invalid JSON: " + what);
  }
}
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string JsonKind(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

const nlohmann::json* FindJsonMember(const nlohmann::json& object, std::string_view key) {
  if (auto it = object.find(std::string(key)); it != object.end()) return &*it;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return &*it;
  }
  return nullptr;
}

Error JsonValueTypeError(const nlohmann::json& value, std::string_view go_type) {
  return NewError("json: cannot unmarshal " + JsonKind(value) + " into Go value of type " +
                  std::string(go_type));
}

Error JsonFieldTypeError(const nlohmann::json& value, std::string_view field,
                         std::string_view go_type) {
  return NewError("json: cannot unmarshal " + JsonKind(value) + " into Go struct field " +
                  std::string(field) + " of type " + std::string(go_type));
}

}  // namespace agent::base
