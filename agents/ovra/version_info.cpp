/*
 * Turns the version record into a line for people and into a JSON string, and reads the JSON form
 * back. Only Version and BuildNumber travel through JSON, and a refused input returns before a
 * field is assigned.
 */
#include "agents/ovra/version_info.h"

#include <nlohmann/json.hpp>

#include "agents/base/strings.h"
#include "agents/base/text_format.h"

namespace agent::ovra {

std::string VersionInfo::String() const {
  return Version + "-" + BuildNumber + ", built at " + base::Quote(BuildDate) + " from " +
         base::Quote(CommitHash);
}

std::string VersionInfo::MarshalJSON() const { return "\"" + Version + "-" + BuildNumber + "\""; }

base::Error VersionInfo::UnmarshalJSON(std::string_view json) {
  const nlohmann::json value = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded())
    return base::NewError("invalid JSON for a version: " + std::string(json));
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (!value.is_null()) {
    const char* kind = value.is_number()    ? "number"
                       : value.is_boolean() ? "bool"
                       : value.is_array()   ? "array"
                                            : "object";
    return base::NewError(std::string("version must be a JSON string, not ") + kind);
  }
  // The limit of three puts what follows a second dash in a piece that is not read: 2.1.0-7-rc1
  // gives 2.1.0 and 7. For null the text is empty, so Version is cleared.
  const std::vector<std::string_view> parts = base::Split(text, '-', 3);
  Version = std::string(parts[0]);
  if (parts.size() > 1) BuildNumber = std::string(parts[1]);
  return {};
}

}  // namespace agent::ovra
