/*
 * Finds a node's kind by double dispatch: the node calls the one overload that fits it, which
 * records the kind and pointers to the operands without visiting them. Those pointers lead into
 * the node, so a shape must not outlive it.
 */
#include "plugin/query/predicate_kind.h"

namespace AppBackup::Detail {
namespace {

class ShapeReader : public PredicateNodeVisitor {
 public:
  PredicateShape shape;

  void Visit(const AndPredicateNode& node) override {
    shape = {PredicateKind::kAnd, &node.Left(), &node.Right()};
  }
  void Visit(const OrPredicateNode& node) override {
    shape = {PredicateKind::kOr, &node.Left(), &node.Right()};
  }
  void Visit(const NotPredicateNode& node) override {
    shape = {PredicateKind::kNot, &node.Operand()};
  }
  void Visit(const AttributeLessPredicateNode& node) override { Leaf(node.AttributeName()); }
  void Visit(const AttributeGreaterPredicateNode& node) override { Leaf(node.AttributeName()); }
  void Visit(const AttributeEqualsPredicateNode& node) override { Leaf(node.AttributeName()); }
  void Visit(const AttributeInSetPredicateNode& node) override { Leaf(node.AttributeName()); }
  void Visit(const AttributeMatchesPredicateNode& node) override { Leaf(node.AttributeName()); }
  void Visit(const AttributeExistsPredicateNode& node) override { Leaf(node.AttributeName()); }

 private:
  // Resets the whole shape, so the kind falls back to its default, kLeaf, and both operands are
  // null; the name is pointed to, not copied.
  void Leaf(const std::string& name) {
    shape = {};
    shape.attribute_name = &name;
  }
};

}  // namespace

PredicateShape GetPredicateShape(const PredicateNode& node) {
  ShapeReader reader;
  node.Accept(reader);
  return reader.shape;
}

}  // namespace AppBackup::Detail
