// Telling a predicate node's kind without visiting its operands, so that trees of any depth are
// walked with a stack on the heap instead of the call stack.
#pragma once

#include "plugin/values/predicate_node.h"

namespace AppBackup::Detail {

enum class PredicateKind { kAnd, kOr, kNot, kLeaf };

// The kind of `node` and, for And, Or and Not, its operands (null when the node has them null).
struct PredicateShape {
  PredicateKind kind = PredicateKind::kLeaf;
  const PredicateNodePtr* left = nullptr;       // And, Or: Left; Not: Operand
  const PredicateNodePtr* right = nullptr;      // And, Or: Right
  const std::string* attribute_name = nullptr;  // leaves
};

PredicateShape GetPredicateShape(const PredicateNode& node);

}  // namespace AppBackup::Detail
