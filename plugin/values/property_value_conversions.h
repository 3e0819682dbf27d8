// Reading a property value as a wanted type whatever kind it holds, comparing values of different
// kinds, and the type-mismatch error all of them raise. Every function is reentrant and keeps no
// state; a failed conversion leaves its target untouched.
//
// Errors (thrown `Common::Error`): 0x15E0002 type mismatch ("Cannot extract data of type '{0}'
// from the variant. The current type index is '{1}'.", with the requested and the held type's
// run-time names); 0x15D0034 a number beyond 32 bits for a 32-bit target; 0x15D001F a byte vector
// of the wrong size; 0xE60004 invalid UTF-8; 0xE60005 a text that is no GUID.
//
//   std::uint32_t size = 0;
//   AppBackup::ExtractPropertyValue(value, size);  // "12" -> 12; 2^32 -> 0x15D0034
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/hostcommon/error.h"
#include "plugin/values/property_value.h"

namespace AppBackup {

inline constexpr std::uint32_t kPropertyTypeMismatchErrorCode = 0x15E0002;

// Converts by the rules of the requested type. Instances: std::uint64_t, std::uint32_t,
// BackupMethod, bool, PropertyBytes, Common::Guid, std::string, std::u16string.
template <class T>
void ExtractPropertyValue(const PropertyValueType& value, T& target);

template <>
void ExtractPropertyValue(const PropertyValueType& value, std::uint64_t& target);
template <>
void ExtractPropertyValue(const PropertyValueType& value, std::uint32_t& target);
template <>
void ExtractPropertyValue(const PropertyValueType& value, BackupMethod& target);
template <>
void ExtractPropertyValue(const PropertyValueType& value, bool& target);
template <>
void ExtractPropertyValue(const PropertyValueType& value, PropertyBytes& target);
template <>
void ExtractPropertyValue(const PropertyValueType& value, Common::Guid& target);
template <>
void ExtractPropertyValue(const PropertyValueType& value, std::string& target);
template <>
void ExtractPropertyValue(const PropertyValueType& value, std::u16string& target);

// The little-endian memory image of the value (never fails).
PropertyBytes GetBinaryPropertyValue(const PropertyValueType& value);

// Equality of two values of the same kind (the caller has compared the kind indexes).
bool EqualSameKind(const PropertyValueType& a, const PropertyValueType& b);

// Equality through the kind T: false when T's rule does not apply (`equal` untouched), else true
// with the result in `equal`. Instances: Common::Guid, PropertyBytes, std::u16string,
// std::string, std::uint64_t.
template <class T>
bool TryEqualAs(const PropertyValueType& a, const PropertyValueType& b, bool& equal);

template <>
bool TryEqualAs<Common::Guid>(const PropertyValueType& a, const PropertyValueType& b, bool& equal);
template <>
bool TryEqualAs<PropertyBytes>(const PropertyValueType& a, const PropertyValueType& b, bool& equal);
template <>
bool TryEqualAs<std::u16string>(const PropertyValueType& a, const PropertyValueType& b,
                                bool& equal);
template <>
bool TryEqualAs<std::string>(const PropertyValueType& a, const PropertyValueType& b, bool& equal);
template <>
bool TryEqualAs<std::uint64_t>(const PropertyValueType& a, const PropertyValueType& b, bool& equal);

// The strict order of property values: same kinds by their own order, different kinds through the
// first conversion that applies (GUID, bytes, UTF-16 text, UTF-8 text, number against flag). A
// GUID and a number or flag are not ordered either way. Raises only the GUID conversion errors.
bool IsPropertyValueLess(const PropertyValueType& a, const PropertyValueType& b);

// For ordered containers of values (the set of an attribute-in-set predicate): by kind first,
// then by the kind's own order. Across kinds `IsPropertyValueLess` is no strict weak order (a
// GUID and a number are neither less nor greater), and a set built on it would keep only one of
// two such values.
struct PropertyValueLess {
  bool operator()(const PropertyValueType& a, const PropertyValueType& b) const {
    if (a.index() != b.index()) return a.index() < b.index();
    return IsPropertyValueLess(a, b);
  }
};

// The run-time type name of a kind's held type, as messages name it; also of the two types that
// are only ever requested.
const char* GetPropertyTypeName(std::size_t kind);
inline constexpr const char* kUInt32TypeName = "j";
inline constexpr const char* kBackupMethodTypeName = "N9AppBackup12BackupMethodE";

// The mismatch error: the template's {0} is the requested type's name, {1} the held one's.
Common::Error MakeTypeMismatchError(const Common::LineTag& site, std::uint32_t code,
                                    const char16_t* format, const char* requested_type,
                                    const char* held_type);

// Where a mismatch is found: a conversion rule refused the held kind; an operation read a value it
// had found to hold one kind as that kind; a value was taken over into a target of another kind.
enum class MismatchSite { kConversion, kAccess, kTakeOver };

[[noreturn]] void RaisePropertyTypeMismatch(MismatchSite site, const char* requested_type,
                                            const char* held_type);

}  // namespace AppBackup
