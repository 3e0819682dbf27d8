#include "agents/restoreenv/request_fields.h"

namespace agent::restoreenv {

base::Error RequestFieldError(std::string_view key, const nlohmann::json& raw) {
  return base::NewError("wrong format of the '" + std::string(key) + "' received: " + raw.dump());
}

base::Error DecodeRequestField(const nlohmann::json& raw, bool& target, std::string_view key) {
  if (raw.is_null()) return {};
  if (!raw.is_boolean()) return RequestFieldError(key, raw);
  target = raw.get<bool>();
  return {};
}

base::Error DecodeRequestField(const nlohmann::json& raw, std::string& target,
                               std::string_view key) {
  if (raw.is_null()) return {};
  if (!raw.is_string()) return RequestFieldError(key, raw);
  target = raw.get<std::string>();
  return {};
}

}  // namespace agent::restoreenv
