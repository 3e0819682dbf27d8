/*
 * Checks tree building, visiting and release by printing trees as nested terms and by watching
 * reference counts. A small visitor renders a tree into one string, so a single comparison covers
 * the node kinds, the operand order and the attribute data together. The release tests hold weak
 * pointers, which see a node go without keeping it alive. The last test covers the ordering inside
 * the value set of a set node.
 */
#include "plugin/values/predicate_factory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace AppBackup {
namespace {

// Writes each visited node as a term, walking operands itself.
class Printer : public PredicateNodeVisitor {
 public:
  // Grows in visiting order and is not cleared between walks, so a printer serves one tree;
  // `Print` makes a new one for each call.
  std::string text;

  void Visit(const AndPredicateNode& node) override { Binary("And", node.Left(), node.Right()); }
  void Visit(const OrPredicateNode& node) override { Binary("Or", node.Left(), node.Right()); }
  void Visit(const NotPredicateNode& node) override {
    text += "Not(";
    Walk(node.Operand());
    text += ")";
  }
  void Visit(const AttributeLessPredicateNode& node) override {
    text += "Less(" + node.AttributeName() + "," + std::to_string(node.Value()) + ")";
  }
  void Visit(const AttributeGreaterPredicateNode& node) override {
    text += "Greater(" + node.AttributeName() + "," + std::to_string(node.Value()) + ")";
  }
  void Visit(const AttributeEqualsPredicateNode& node) override {
    text += "Equals(" + node.AttributeName() + ")";
  }
  void Visit(const AttributeInSetPredicateNode& node) override {
    // Only the number of values is printed, after equal values of one kind have folded.
    text += "In(" + node.AttributeName() + "," + std::to_string(node.Values().size()) + ")";
  }
  void Visit(const AttributeMatchesPredicateNode& node) override {
    text += "Matches(" + node.AttributeName() + (node.CaseSensitive() ? ",cs)" : ",ci)");
  }
  void Visit(const AttributeExistsPredicateNode& node) override {
    text += "Exists(" + node.AttributeName() + ")";
  }

 private:
  // A null operand prints as "null" instead of being dereferenced, which lets the tests show that
  // the factories keep null operands as given.
  void Walk(const PredicateNodePtr& node) {
    if (node) {
      node->Accept(*this);
    } else {
      text += "null";
    }
  }
  void Binary(const char* name, const PredicateNodePtr& left, const PredicateNodePtr& right) {
    text += std::string(name) + "(";
    Walk(left);
    text += ",";
    Walk(right);
    text += ")";
  }
};

// The root itself must not be null: only operands go through the null check in `Walk`.
std::string Print(const PredicateNodePtr& node) {
  Printer printer;
  node->Accept(printer);
  return printer.text;
}

TEST(CreateAttributeInRangePredicate, IsNotOfLessOrGreater) {
  EXPECT_EQ(Print(CreateAttributeInRangePredicate("BackupTime", 10, 20)),
            "Not(Or(Less(BackupTime,10),Greater(BackupTime,20)))");
}

TEST(PredicateNodes, EachKindReachesItsOwnVisitorOperation) {
  const PredicateNodePtr leaf = CreateAttributeEqualsPredicate("ItemType", std::uint64_t{1});
  // A number and a text are different kinds, so the set holds two elements and the node prints as
  // "In(Size,2)".
  AttributeInSetPredicateNode::ValueSet values = {std::uint64_t{5}, std::u16string(u"7")};
  const struct {
    PredicateNodePtr node;
    const char* expected;
  } cases[] = {
      {CreateAndPredicate(leaf, nullptr), "And(Equals(ItemType),null)"},
      {CreateOrPredicate(nullptr, leaf), "Or(null,Equals(ItemType))"},
      {CreateNotPredicate(leaf), "Not(Equals(ItemType))"},
      {CreateAttributeLessPredicate("Size", 0), "Less(Size,0)"},
      {CreateAttributeGreaterPredicate("", 3), "Greater(,3)"},
      {std::make_shared<AttributeInSetPredicateNode>("Size", values), "In(Size,2)"},
      {std::make_shared<AttributeMatchesPredicateNode>("Name", u"*.txt", false),
       "Matches(Name,ci)"},
      {std::make_shared<AttributeExistsPredicateNode>("X"), "Exists(X)"},
  };
  for (const auto& c : cases) {
    // Names the failing case in the output, since the cases share one expectation line.
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Print(c.node), c.expected);
  }
}

TEST(PredicateNodes, SharedSubtreeOutlivesTheCallersReferences) {
  PredicateNodePtr left = CreateAttributeLessPredicate("A", 1);
  PredicateNodePtr right = std::make_shared<AttributeExistsPredicateNode>("B");
  const std::weak_ptr<const PredicateNode> watch = left;
  // `left` is passed by copy here and again below, so both trees own the same node.
  const PredicateNodePtr first = CreateAndPredicate(left, right);
  const PredicateNodePtr second = CreateNotPredicate(left);
  // From here on only the two trees hold the shared node; printing `first` and then `second` shows
  // that it is still whole.
  left.reset();
  right.reset();
  EXPECT_EQ(Print(first), "And(Less(A,1),Exists(B))");
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(Print(second), "Not(Less(A,1))");
}

// Released by nested destructors these would overflow the stack.
TEST(PredicateNodes, TreesAMillionDeepAreReleasedWithoutRecursion) {
  constexpr int kDepth = 1'000'000;
  const PredicateNodePtr leaf = std::make_shared<AttributeExistsPredicateNode>("A");
  PredicateNodePtr nots = leaf;
  PredicateNodePtr ands = leaf;
  PredicateNodePtr ors = leaf;
  for (int i = 0; i < kDepth; ++i) {
    nots = CreateNotPredicate(std::move(nots));
    // The and-chain grows through its first operand and the or-chain through its second, so
    // release is exercised at depth on both sides. Moving the chain in leaves the new node as its
    // only owner.
    ands = CreateAndPredicate(std::move(ands), leaf);
    ors = CreateOrPredicate(leaf, std::move(ors));
  }
  // Half of one chain is shared with a second tree, which keeps it whole.
  PredicateNodePtr half = nots;
  for (int i = 0; i < kDepth / 2; ++i) {
    // `nots` still owns the chain, so stepping down only moves this reference. After 500,000 steps
    // it points at a node with as many Not nodes, itself included, above the leaf.
    half = static_cast<const NotPredicateNode&>(*half).Operand();
  }
  const std::weak_ptr<const PredicateNode> watch = half;
  PredicateNodePtr other = CreateNotPredicate(std::move(half));
  // Releases the upper half and stops at the node that `other` also owns, because its use count is
  // not 1.
  nots.reset();
  ands.reset();
  ors.reset();
  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(leaf.use_count(), 2);  // `leaf` and the bottom of the shared half
  // Now the last owner goes, so the lower half is released too and gives up its reference to the
  // leaf.
  other.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(leaf.use_count(), 1);
}

// By kind, then by the kind's own order: a GUID and a number (which the value order leaves
// unordered) both stay; only equal values of one kind fold. Matching across kinds is the predicate
// checker's search, not the set's.
TEST(AttributeInSetPredicateNode, SetKeepsEveryKindApart) {
  Common::Guid guid{};
  guid.data1 = 7;
  // Five values go in and four stay: the two numbers 5 fold, while the text "5" remains beside
  // them because its kind differs.
  const AttributeInSetPredicateNode node(
      "Size", {guid, std::uint64_t{5}, std::u16string(u"5"), std::uint64_t{5}, true});
  EXPECT_EQ(node.Values().size(), 4u);
  for (const PropertyValueType& value :
       {PropertyValueType(guid), PropertyValueType(std::uint64_t{5}),
        PropertyValueType(std::u16string(u"5")), PropertyValueType(true)}) {
    // The kind index is printed on failure to tell which value was not found.
    EXPECT_EQ(node.Values().count(value), 1u) << value.index();
  }
  EXPECT_EQ(node.Values().count(std::uint64_t{6}), 0u);
}

}  // namespace
}  // namespace AppBackup
