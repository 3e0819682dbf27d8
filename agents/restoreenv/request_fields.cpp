/*
 * Decodes single members of a restore request and refuses lists that repeat an item. The decoders
 * check the JSON type before they assign, so a refused value leaves the target untouched. The
 * RefuseRepeated functions put each item into a set in a comparable form and stop at the first one
 * already there; GivenTwice gives them one wording.
 */
#include "agents/restoreenv/request_fields.h"

#include <set>

#include "agents/base/path.h"
#include "agents/base/text_format.h"

namespace agent::restoreenv {

base::Error RequestFieldError(std::string_view key, const nlohmann::json& raw) {
  return base::NewError("wrong format of the '" + std::string(key) + "' received: " + raw.dump());
}

base::Error DecodeRequestField(const nlohmann::json& raw, bool& target, std::string_view key) {
  if (raw.is_null()) return {};
  // No conversion is tried: 1 or "true" is refused, not read as true.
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

namespace {

base::Error GivenTwice(std::string_view key, const std::string& shown) {
  return base::NewError("wrong format of the '" + std::string(key) + "' received: " + shown +
                        " is given twice");
}

}  // namespace

base::Error RefuseRepeatedNames(std::string_view key, const std::vector<std::string>& names) {
  // The views point into `names`, which outlives the set.
  std::set<std::string_view> seen;
  for (const std::string& name : names) {
    if (!seen.insert(name).second) return GivenTwice(key, base::QuoteAtMost(name));
  }
  return {};
}

base::Error RefuseRepeatedPaths(std::string_view key, const std::vector<std::string>& paths) {
  std::set<std::string> seen;
  for (const std::string& path : paths) {
    // As the copy takes it below its home, where "a" and "/a" are one file.
    if (!seen.insert(base::CleanPath("/" + path)).second) {
      return GivenTwice(key, base::QuoteAtMost(path));
    }
  }
  return {};
}

base::Error RefuseRepeatedIds(std::string_view key, const std::vector<std::int32_t>& ids) {
  std::set<std::int32_t> seen;
  for (const std::int32_t id : ids) {
    // insert reports false in `second` when the id is already in the set.
    if (!seen.insert(id).second) return GivenTwice(key, std::to_string(id));
  }
  return {};
}

}  // namespace agent::restoreenv
