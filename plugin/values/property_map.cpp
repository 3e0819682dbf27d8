/*
 * Looks names up in a property map and either returns the stored value as it is or converts it to
 * the type of the caller's default. An absent name gives an empty result, an error or the default,
 * depending on the look-up; a failed conversion is passed on to the caller.
 */
#include "plugin/values/property_map.h"

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/values/property_value_conversions.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x3B9F07D2E6A1C458;

template <class T>
T GetConverted(const PropertyMap& map, const std::string& name, T default_value) {
  const auto found = map.find(name);
  if (found == map.end()) return default_value;
  // Starts from the default only because the conversion writes through a reference; a stored text
  // "0" still gives false when the default is true.
  T value = default_value;
  ExtractPropertyValue(found->second, value);
  return value;
}

}  // namespace

Core::Optional<PropertyValueType> FindPropertyValue(const PropertyMap& map,
                                                    const std::string& name) {
  const auto found = map.find(name);
  if (found == map.end()) return {};
  return found->second;
}

PropertyValueType GetTreeProperty(const PropertyMap& map, const std::string& name) {
  const auto found = map.find(name);
  if (found == map.end()) {
    const std::u16string text =
        FormatMessageWithText(GetMessageText(kMsgRequiredPropertyMissing), name.c_str());
    throw InitErrorWithMessage(TARVO_ERROR_SITE_AT(kSiteConstant, "GetTreeProperty", 70),
                               kRequiredPropertyMissingErrorCode, text.c_str());
  }
  return found->second;
}

void OverrideProperties(const PropertyMap& source, PropertyMap& target) {
  // Indexing adds an absent name with the number 0 first, and the assignment then replaces both
  // value and kind.
  for (const auto& [name, value] : source) target[name] = value;
}

BackupMethod GetIntProperty(const PropertyMap& map, const std::string& name,
                            BackupMethod default_value) {
  return GetConverted(map, name, default_value);
}

bool GetBoolProperty(const PropertyMap& map, const std::string& name, bool default_value) {
  return GetConverted(map, name, default_value);
}

}  // namespace AppBackup
