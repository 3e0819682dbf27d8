// `AppBackup::PropertyValueType` (also `PropertyValue`): the typed value of one item property or
// query attribute, one of six kinds. The kind index (`index()`) is fixed and callers test it;
// conversions between kinds are in property_value_conversions.h. A plain value: no lock, any
// number of readers.
//
//   AppBackup::PropertyValueType size = std::uint64_t{4096};
//   if (size.index() == AppBackup::kNumberKind) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "plugin/foundation/text/guid.h"

namespace AppBackup {

// How a session was backed up; session information keeps it in the property "BackupMethod", and
// property values convert it as an unsigned 32-bit number.
enum class BackupMethod : std::uint32_t {};

using PropertyBytes = std::vector<unsigned char>;

// A default value holds the number 0. Numbers are unsigned throughout.
using PropertyValueType = std::variant<std::uint64_t,   // number
                                       std::u16string,  // UTF-16 text
                                       bool,            // flag
                                       PropertyBytes,   // byte vector
                                       Common::Guid,    // GUID, 16 bytes as stored
                                       std::string>;    // UTF-8 text
using PropertyValue = PropertyValueType;

// The kind indexes, in the order of the alternatives.
enum PropertyKind : std::size_t {
  kNumberKind = 0,
  kU16TextKind = 1,
  kFlagKind = 2,
  kBytesKind = 3,
  kGuidKind = 4,
  kTextKind = 5,
};

}  // namespace AppBackup
