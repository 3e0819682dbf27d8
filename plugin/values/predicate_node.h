// Predicate trees: the WHERE condition of an item query. Inner nodes join conditions (and, or,
// not); leaves test one attribute (one entry of an item's property map). Nodes are immutable and
// shared through `PredicateNodePtr`, so one subtree may sit in several trees and one tree may be
// walked by several threads at once, each with its own visitor. Consumers walk a tree with a
// `PredicateNodeVisitor`; `Accept` calls the visitor's operation for the node's own kind and
// nothing else (which operands to visit, and when, is the visitor's choice).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "plugin/values/property_value.h"
#include "plugin/values/property_value_conversions.h"

namespace AppBackup {

template <class Visitor>
class Visitable {
 public:
  virtual void Accept(Visitor& visitor) const = 0;
  virtual ~Visitable() = default;
};

class PredicateNodeVisitor;
using PredicateNode = Visitable<PredicateNodeVisitor>;
using PredicateNodePtr = std::shared_ptr<const PredicateNode>;

class AndPredicateNode;
class OrPredicateNode;
class NotPredicateNode;
class AttributeLessPredicateNode;
class AttributeGreaterPredicateNode;
class AttributeEqualsPredicateNode;
class AttributeInSetPredicateNode;
class AttributeMatchesPredicateNode;
class AttributeExistsPredicateNode;

// One operation per node kind, in this order; a visitor keeps its result in itself.
class PredicateNodeVisitor {
 public:
  virtual void Visit(const AndPredicateNode& node) = 0;
  virtual void Visit(const OrPredicateNode& node) = 0;
  virtual void Visit(const NotPredicateNode& node) = 0;
  virtual void Visit(const AttributeLessPredicateNode& node) = 0;
  virtual void Visit(const AttributeGreaterPredicateNode& node) = 0;
  virtual void Visit(const AttributeEqualsPredicateNode& node) = 0;
  virtual void Visit(const AttributeInSetPredicateNode& node) = 0;
  virtual void Visit(const AttributeMatchesPredicateNode& node) = 0;
  virtual void Visit(const AttributeExistsPredicateNode& node) = 0;
  virtual ~PredicateNodeVisitor() = default;
};

namespace Detail {

// Accept for a node kind: hands the node to the visitor's operation for that kind.
template <class Node>
class VisitableNode : public PredicateNode {
 public:
  void Accept(PredicateNodeVisitor& visitor) const final {
    visitor.Visit(static_cast<const Node&>(*this));
  }
};

// The operands of an inner node. A query may nest a million nodes deep: released by nested
// destructors it would overflow the stack, so the last owner of an operand takes over that
// operand's own operands before letting it go, and a tree of any depth is released in one loop.
// The second operand is released before the first.
class Operands {
 public:
  Operands(PredicateNodePtr first, PredicateNodePtr second)
      : held_{std::move(first), std::move(second)} {}
  ~Operands() {
    std::vector<PredicateNodePtr> pending;
    TakeInto(pending);
    while (!pending.empty()) {
      PredicateNodePtr node = std::move(pending.back());
      pending.pop_back();
      if (node.use_count() != 1) continue;  // another tree still holds it
      // Sole owner: no other reference exists to see the node change before it goes.
      if (const auto* inner = dynamic_cast<const Operands*>(node.get())) {
        const_cast<Operands*>(inner)->TakeInto(pending);
      }
    }
  }
  Operands(const Operands&) = delete;
  Operands& operator=(const Operands&) = delete;

 protected:
  const PredicateNodePtr& Held(int index) const { return held_[index]; }

 private:
  void TakeInto(std::vector<PredicateNodePtr>& pending) {
    for (PredicateNodePtr& operand : held_) {
      if (operand) pending.push_back(std::move(operand));
    }
  }

  PredicateNodePtr held_[2];
};

// Two operands.
template <class Node>
class BinaryNode : public VisitableNode<Node>, public Operands {
 public:
  BinaryNode(PredicateNodePtr left, PredicateNodePtr right)
      : Operands(std::move(left), std::move(right)) {}
  const PredicateNodePtr& Left() const { return Held(0); }
  const PredicateNodePtr& Right() const { return Held(1); }
};

// A leaf on one attribute and a 64-bit bound.
template <class Node>
class BoundNode : public VisitableNode<Node> {
 public:
  BoundNode(std::string attribute_name, std::uint64_t value)
      : attribute_name_(std::move(attribute_name)), value_(value) {}
  const std::string& AttributeName() const { return attribute_name_; }
  std::uint64_t Value() const { return value_; }

 private:
  std::string attribute_name_;
  std::uint64_t value_;
};

}  // namespace Detail

// True when both operands are.
class AndPredicateNode : public Detail::BinaryNode<AndPredicateNode> {
 public:
  using BinaryNode::BinaryNode;
};

// True when either operand is.
class OrPredicateNode : public Detail::BinaryNode<OrPredicateNode> {
 public:
  using BinaryNode::BinaryNode;
};

// True when the operand is false.
class NotPredicateNode : public Detail::VisitableNode<NotPredicateNode>, public Detail::Operands {
 public:
  explicit NotPredicateNode(PredicateNodePtr operand) : Operands(std::move(operand), nullptr) {}
  const PredicateNodePtr& Operand() const { return Held(0); }
};

// The attribute as an unsigned number is strictly below Value().
class AttributeLessPredicateNode : public Detail::BoundNode<AttributeLessPredicateNode> {
 public:
  using BoundNode::BoundNode;
};

// The attribute as an unsigned number is strictly above Value().
class AttributeGreaterPredicateNode : public Detail::BoundNode<AttributeGreaterPredicateNode> {
 public:
  using BoundNode::BoundNode;
};

// The attribute equals Value() under the property value equality.
class AttributeEqualsPredicateNode : public Detail::VisitableNode<AttributeEqualsPredicateNode> {
 public:
  AttributeEqualsPredicateNode(std::string attribute_name, PropertyValueType value)
      : attribute_name_(std::move(attribute_name)), value_(std::move(value)) {}
  const std::string& AttributeName() const { return attribute_name_; }
  const PropertyValueType& Value() const { return value_; }

 private:
  std::string attribute_name_;
  PropertyValueType value_;
};

// The attribute is an element of Values(), ordered by `PropertyValueLess` (kind, then value).
class AttributeInSetPredicateNode : public Detail::VisitableNode<AttributeInSetPredicateNode> {
 public:
  using ValueSet = std::set<PropertyValueType, PropertyValueLess>;
  AttributeInSetPredicateNode(std::string attribute_name, ValueSet values)
      : attribute_name_(std::move(attribute_name)), values_(std::move(values)) {}
  const std::string& AttributeName() const { return attribute_name_; }
  const ValueSet& Values() const { return values_; }

 private:
  std::string attribute_name_;
  ValueSet values_;
};

// The attribute as UTF-16 text matches Pattern() ('*', '?', '\' escapes), lower-cased first
// unless CaseSensitive().
class AttributeMatchesPredicateNode : public Detail::VisitableNode<AttributeMatchesPredicateNode> {
 public:
  AttributeMatchesPredicateNode(std::string attribute_name, std::u16string pattern,
                                bool case_sensitive)
      : attribute_name_(std::move(attribute_name)),
        pattern_(std::move(pattern)),
        case_sensitive_(case_sensitive) {}
  const std::string& AttributeName() const { return attribute_name_; }
  const std::u16string& Pattern() const { return pattern_; }
  bool CaseSensitive() const { return case_sensitive_; }

 private:
  std::string attribute_name_;
  std::u16string pattern_;
  bool case_sensitive_;
};

// The item has the attribute, whatever its value.
class AttributeExistsPredicateNode : public Detail::VisitableNode<AttributeExistsPredicateNode> {
 public:
  explicit AttributeExistsPredicateNode(std::string attribute_name)
      : attribute_name_(std::move(attribute_name)) {}
  const std::string& AttributeName() const { return attribute_name_; }

 private:
  std::string attribute_name_;
};

}  // namespace AppBackup
