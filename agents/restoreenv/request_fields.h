#pragma once
// The members of a restore request that both panels decode alike: null leaves the field as it
// is; a value of another JSON type fails with "wrong format of the '<key>' received: <value as
// JSON>", which names the member and shows what came. Plain functions; no I/O.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"

namespace agent::restoreenv {

// The error of a member `key` whose value `raw` has the wrong type or form.
base::Error RequestFieldError(std::string_view key, const nlohmann::json& raw);

base::Error DecodeRequestField(const nlohmann::json& raw, bool& target, std::string_view key);
base::Error DecodeRequestField(const nlohmann::json& raw, std::string& target,
                               std::string_view key);

// A list that names one item twice would restore it twice, the second time over what the first
// made, so it is refused: "wrong format of the '<key>' received: <first repeated item> is given
// twice" (a name quoted). Names compare exactly; paths as the copy takes them below a home, once
// cleaned ("a", "/a", "a/" and "./a" alike).
base::Error RefuseRepeatedNames(std::string_view key, const std::vector<std::string>& names);
base::Error RefuseRepeatedPaths(std::string_view key, const std::vector<std::string>& paths);
base::Error RefuseRepeatedIds(std::string_view key, const std::vector<std::int32_t>& ids);

}  // namespace agent::restoreenv
