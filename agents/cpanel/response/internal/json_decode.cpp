#include "agents/cpanel/response/internal/json_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace agent::cpanel::response_internal {
namespace {

std::string JsonKind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

base::Error TypeError(const Json& value, const Path& path, std::string_view go_type) {
  if (path.members.empty()) {
    return base::NewError(fmt::format("json: cannot unmarshal {} into Go value of type {}",
                                      JsonKind(value), path.type));
  }
  return base::NewError(
      fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                  JsonKind(value), path.type, path.members, go_type));
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

base::Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    return base::NewError(fmt::format("json: invalid JSON at offset {}", e.byte));
  }
}

const Json* Find(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  if (auto it = object.find(std::string(name)); it != object.end()) {
    found = &*it;
  } else {
    for (auto it2 = object.begin(); it2 != object.end(); ++it2) {
      if (EqualFold(it2.key(), name)) {
        found = &*it2;
        break;
      }
    }
  }
  return found != nullptr && !found->is_null() ? found : nullptr;
}

base::Error ExpectObject(const Json* value, const Path& path) {
  if (value == nullptr || value->is_null() || value->is_object()) return {};
  return TypeError(*value, path, path.type);
}

base::Error DecodeString(const Json& object, std::string_view name, const Path& path,
                         std::string& out) {
  const Json* value = Find(object, name);
  if (value == nullptr) return {};
  if (!value->is_string()) return TypeError(*value, path.Member(name), "string");
  out = value->get<std::string>();
  return {};
}

base::Error DecodeInt(const Json& object, std::string_view name, const Path& path,
                      std::int64_t& out) {
  const Json* value = Find(object, name);
  if (value == nullptr) return {};
  if (!value->is_number_integer()) return TypeError(*value, path.Member(name), "int");
  out = value->get<std::int64_t>();
  return {};
}

base::Error DecodeIntOrString(const Json& object, std::string_view name, const Path& path,
                              std::int64_t& out) {
  const Json* value = Find(object, name);
  if (value == nullptr) return {};
  if (value->is_string()) {
    out = value->get<std::string>() == "1" ? 1 : 0;
    return {};
  }
  if (!value->is_number_integer()) return TypeError(*value, path.Member(name), "int");
  out = value->get<std::int64_t>();
  return {};
}

base::Error DecodeStrings(const Json& object, std::string_view name, const Path& path,
                          std::vector<std::string>& out) {
  const Json* value = Find(object, name);
  if (value == nullptr) return {};
  if (!value->is_array()) return TypeError(*value, path.Member(name), "[]string");
  std::vector<std::string> items;
  for (const Json& item : *value) {
    if (item.is_null()) {
      items.emplace_back();
    } else if (item.is_string()) {
      items.push_back(item.get<std::string>());
    } else {
      return TypeError(item, path.Member(name), "string");
    }
  }
  out = std::move(items);
  return {};
}

}  // namespace agent::cpanel::response_internal
