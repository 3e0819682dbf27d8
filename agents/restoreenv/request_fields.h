#pragma once
// The members of a restore request that both panels decode alike: null leaves the field as it
// is; a value of another JSON type fails with "wrong format of the '<key>' received: <value as
// JSON>", which names the member and shows what came. Plain functions; no I/O.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agents/base/error.h"

namespace agent::restoreenv {

// The error of a member `key` whose value `raw` has the wrong type or form.
base::Error RequestFieldError(std::string_view key, const nlohmann::json& raw);

base::Error DecodeRequestField(const nlohmann::json& raw, bool& target, std::string_view key);
base::Error DecodeRequestField(const nlohmann::json& raw, std::string& target,
                               std::string_view key);

}  // namespace agent::restoreenv
