/*
 * Parses reply text into a JSON tree and copies single members of it into typed fields. Callers
 * parse once, check that a container is an object, then ask for its members one by one. The member
 * decoders look up through Find, so an absent or null member is a success that leaves the output
 * untouched, while a wrong type is an error naming the place.
 */
#include "agents/cpanel/response/internal/json_decode.h"

#include <cstdint>
#include <fmt/format.h>

#include "agents/base/json_decode.h"

namespace agent::cpanel::response_internal {
namespace {

base::Error TypeError(const Json& value, const Path& path, std::string_view go_type) {
  // At the top of the document there is no member to name, so only the reply type is given.
  if (path.members.empty()) {
    return base::JsonValueTypeError(value, path.type);
  }
  return base::JsonFieldTypeError(value, path.type + "." + path.members, go_type);
}

// A Go int holds the value: an unsigned past int64's range would wrap.
bool IsInt(const Json& value) {
  // Signed values fit already; only an unsigned one needs the bound. 9223372036854775807 passes
  // and 9223372036854775808 does not.
  return value.is_number_integer() &&
         (!value.is_number_unsigned() ||
          value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX));
}

}  // namespace

base::Result<Json> Parse(std::string_view text) {
  auto doc = base::ReadJson(text);
  if (doc) return doc;
  // Only a syntax error is reworded around its offset; another failure, such as a number out of
  // range, keeps its text behind a prefix.
  if (const auto* syntax = base::As<base::JsonSyntaxError>(doc.error())) {
    return base::NewError(fmt::format("json: invalid JSON at offset {}", syntax->byte));
  }
  return base::Wrap(doc.error(), "json");
}

const Json* Find(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Json* found = base::FindJsonMember(object, name);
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
  if (!IsInt(*value)) return TypeError(*value, path.Member(name), "int");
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
  if (!IsInt(*value)) return TypeError(*value, path.Member(name), "int");
  out = value->get<std::int64_t>();
  return {};
}

base::Error DecodeStrings(const Json& object, std::string_view name, const Path& path,
                          std::vector<std::string>& out) {
  const Json* value = Find(object, name);
  if (value == nullptr) return {};
  if (!value->is_array()) return TypeError(*value, path.Member(name), "[]string");
  // Filled aside, so a bad element leaves the caller's list as it was.
  std::vector<std::string> items;
  for (const Json& item : *value) {
    if (item.is_null()) {
      // A null element keeps its place as an empty text: ["a",null] gives two items.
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
