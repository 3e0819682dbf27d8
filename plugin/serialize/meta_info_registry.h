// The serialization meta-information of the module's serializable configuration, scheduling,
// time, credential and logon types: each registered type carries one trait ("Is", "StringValue",
// its qualified name), and two types mark their credential properties ("User", "Password") with
// the trait ("Obscured", "NilValue", ""). Built by static initialisation when the library loads,
// constant afterwards and released when it unloads; any thread may read them without a lock.
// Nothing in the module consults them; they are data for serializers that honour traits.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace Serialization {

// The texts are string literals, never owned; copying a trait copies the three pointers.
struct MetaInfoTrait {
  const char* name;
  const char* valueKind;
  const char* value;  // "" for "NilValue", never null
};

using TraitList = std::shared_ptr<std::vector<MetaInfoTrait>>;

// Orders static texts by their characters (unsigned bytes, a prefix first), not by address.
struct TraitKeyLess {
  bool operator()(const char* a, const char* b) const;
};
using PropertyTraitMap = std::map<const char*, TraitList, TraitKeyLess>;

struct TypeRegistration {
  const char* qualified_name;               // "Namespace::Type"
  TraitList traits;                         // exactly one "Is" trait
  const PropertyTraitMap* property_traits;  // null for types without property traits
};

// Every registration, group by group in the order the library builds them.
std::span<const TypeRegistration> GetMetaInfoRegistrations();

}  // namespace Serialization
