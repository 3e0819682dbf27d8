#pragma once
// Decoding of panel replies with Go's encoding/json rules: members not asked for are ignored; an
// absent or null member leaves its field empty; a member of another JSON type fails the whole
// decoding; member names match exactly, else without regard to case.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"

namespace agent::cpanel::response_internal {

using Json = nlohmann::json;

// Where a value sits, for error texts: the Go type of the reply and the member path.
struct Path {
  std::string type;
  std::string members;
  Path Member(std::string_view name) const {
    return {type, members.empty() ? std::string(name) : members + "." + std::string(name)};
  }
};

// The parsed document, or a syntax error.
base::Result<Json> Parse(std::string_view text);

// The member `name` of `object` (nullptr when absent or null).
const Json* Find(const Json& object, std::string_view name);

// Checks that `value` is an object (null passes); errors name the path.
base::Error ExpectObject(const Json* value, const Path& path);

base::Error DecodeString(const Json& object, std::string_view name, const Path& path,
                         std::string& out);
base::Error DecodeInt(const Json& object, std::string_view name, const Path& path,
                      std::int64_t& out);
// An integer from a JSON number, or from a text: 1 for exactly "1", 0 for any other text.
base::Error DecodeIntOrString(const Json& object, std::string_view name, const Path& path,
                              std::int64_t& out);
base::Error DecodeStrings(const Json& object, std::string_view name, const Path& path,
                          std::vector<std::string>& out);

}  // namespace agent::cpanel::response_internal
