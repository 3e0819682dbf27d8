#pragma once
// Readers of the two configuration file formats. Both return a flat map of lower-cased keys to
// text values; a later duplicate wins.
//   ini: "[section]" headers, "key = value" or "key: value", comments after "#" or ";";
//        a key is "<section>.<key>", and keys before any header are in section "default".
//   environment-style: shell assignments "KEY=value" (optionally "export KEY=value"), quoted
//        values, $VAR / ${VAR} expansion from earlier lines or the process environment.
// A line that cannot be read fails the whole file; the error names the line by its number only,
// since configuration lines may hold secrets and the error is logged.

#include <map>
#include <string>
#include <string_view>

#include "agents/base/result.h"

namespace agent::core::internal {

using ConfigValues = std::map<std::string, std::string>;

base::Result<ConfigValues> ParseIniConfig(std::string_view text);
base::Result<ConfigValues> ParseEnvConfig(std::string_view text);

}  // namespace agent::core::internal
