// `AppBackup::PropertyMap`: the properties of an item, the options of a query or the parameters of
// a session, an ordered map from a UTF-8 name (byte order) to a property value, and the look-ups
// the rest of the system reads it with. Every operation returns copies. No lock: readers may
// share a map that nobody changes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "plugin/foundation/errors/optional.h"
#include "plugin/values/property_value.h"

namespace AppBackup {

using PropertyMap = std::map<std::string, PropertyValueType>;

inline constexpr std::uint32_t kRequiredPropertyMissingErrorCode = 0x15E0003;

// Empty when the name is absent.
Core::Optional<PropertyValueType> FindPropertyValue(const PropertyMap& map,
                                                    const std::string& name);

// The value of a property that must be there; raises 0x15E0003 "The required property '{0}' is
// missing." with the name otherwise.
PropertyValueType GetTreeProperty(const PropertyMap& map, const std::string& name);
inline PropertyValueType GetPropertyValue(const PropertyMap& map, const std::string& name) {
  return GetTreeProperty(map, name);
}

// Writes every entry of `source` into `target`, replacing values of the same names (and their
// kinds); other entries of `target` stay.
void OverrideProperties(const PropertyMap& source, PropertyMap& target);

// Typed look-ups: the default when the name is absent; a present value that does not convert
// raises the conversion's error rather than giving the default.
BackupMethod GetIntProperty(const PropertyMap& map, const std::string& name,
                            BackupMethod default_value);
bool GetBoolProperty(const PropertyMap& map, const std::string& name, bool default_value);

}  // namespace AppBackup
