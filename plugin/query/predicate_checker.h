// Deciding a WHERE predicate for one item: `CheckPredicate` over the item's property map, the
// equality and wildcard match it uses, and the two ways of gathering an item's properties from
// its reader. Everything runs on the caller's thread and keeps no state; trees and maps are only
// read, so one tree may be checked by several threads at once.
//
// Errors: a property a leaf names and the map lacks raises 0x15E0003 (only an Exists leaf reads a
// missing property as false); values that do not convert raise the conversion errors of
// property_value_conversions.h; reader errors pass through.
//
//   PropertyMapHolder properties;
//   ReadMergedProperties(*reader, attribute_ids, properties);
//   if (CheckPredicate(*where, *properties)) ...
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "plugin/foundation/errors/optional.h"
#include "plugin/items/item_reader.h"
#include "plugin/values/predicate_node.h"
#include "plugin/values/property_map.h"

namespace AppBackup {

using AttributeIdSet = Core::Optional<std::set<std::uint32_t>>;

// Decides one node over a property map; And and Or visit their right side only when the left one
// leaves the result open.
class PredicateChecker : public PredicateNodeVisitor {
 public:
  explicit PredicateChecker(const PropertyMap& properties) : properties_(properties) {}

  bool Result() const { return result_; }

  void Visit(const AndPredicateNode& node) override;
  void Visit(const OrPredicateNode& node) override;
  void Visit(const NotPredicateNode& node) override;
  void Visit(const AttributeLessPredicateNode& node) override;
  void Visit(const AttributeGreaterPredicateNode& node) override;
  void Visit(const AttributeEqualsPredicateNode& node) override;
  void Visit(const AttributeInSetPredicateNode& node) override;
  void Visit(const AttributeMatchesPredicateNode& node) override;
  void Visit(const AttributeExistsPredicateNode& node) override;

 private:
  const PropertyMap& properties_;
  bool result_ = true;
};

bool CheckPredicate(const PredicateNode& root, const PropertyMap& properties);

// Equality across kinds: same kinds by content; otherwise through the first conversion that
// applies (GUID, bytes, UTF-16 text, UTF-8 text, number against flag); a GUID never equals a
// number or a flag.
bool ArePropertyValuesEqual(const PropertyValueType& a, const PropertyValueType& b);

// Neither is less than the other, and they are of kinds that are ordered at all: a GUID and a
// number or flag are unordered, and never equivalent.
bool ArePropertyValuesEquivalent(const PropertyValueType& a, const PropertyValueType& b);

// Whether some element of `values` is equivalent to `value`.
bool ContainsPropertyValue(const AttributeInSetPredicateNode::ValueSet& values,
                           const PropertyValueType& value);

// '*' any run (its following literal taken at its leftmost place), '?' one unit, '\' makes the
// next token literal; no case folding.
bool MatchWildcard(const std::u16string& pattern, const std::u16string& text);

// The properties of the selected attributes (all the item lists when `attribute_ids` is absent,
// else those of the set it has, ascending) merged into `result` (made when null); a name keeps the
// value of the first attribute that carries it, and of what `result` held before.
void ReadMergedProperties(const DataReader& reader, const AttributeIdSet& attribute_ids,
                          PropertyMapHolder& result);

// The same attributes, each attribute's map under its id (replacing what `result` had there).
void ReadAttributesProperties(const DataReader& reader, const AttributeIdSet& attribute_ids,
                              std::map<std::uint32_t, PropertyMapHolder>& result);

}  // namespace AppBackup
