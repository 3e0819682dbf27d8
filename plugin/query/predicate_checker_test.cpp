/*
 * Runs predicates over small hand-built property maps and reads the merged and per-attribute maps
 * of a fake item. Most predicate cases go through one helper that folds the answer or the raised
 * error into a string, so results and error codes are compared the same way. The cases pin which
 * side of And and Or is visited, how values of different kinds compare, the wildcard rules, and
 * that very deep or heavily shared trees finish. The property reading tests share a fixture whose
 * two attributes carry one common name with different values.
 */
#include "plugin/query/predicate_checker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/query/query_errors.h"
#include "plugin/query/testing/query_testing.h"
#include "plugin/values/predicate_factory.h"

namespace AppBackup {
namespace {

using error_testing::ThrownCode;

using query_testing::Exists;
// The leaf reads `Name`, while the one made by `In` reads `X`; a table that mixes the two has to
// fill both properties.
PredicateNodePtr Matches(const std::u16string& pattern, bool case_sensitive = true) {
  return std::make_shared<AttributeMatchesPredicateNode>("Name", pattern, case_sensitive);
}
PredicateNodePtr In(AttributeInSetPredicateNode::ValueSet values) {
  return std::make_shared<AttributeInSetPredicateNode>("X", std::move(values));
}

// "yes", "no" or "err:<code>".
std::string Decide(const PredicateNodePtr& predicate, const PropertyMap& properties) {
  // Only a `Common::Error` becomes text; an exception of another type leaves the helper and fails
  // the test.
  try {
    return CheckPredicate(*predicate, properties) ? "yes" : "no";
  } catch (const Common::Error& error) {
    return "err:" + std::to_string(error.GetCode());
  }
}

// Codes print in decimal, so the missing-property code 0x15E0003 shows up in a failure as
// err:22937603.
const std::string kMissing = "err:" + std::to_string(kRequiredPropertyMissingErrorCode);
const std::string kMismatch = "err:" + std::to_string(kPropertyTypeMismatchErrorCode);

TEST(CheckPredicate, AndOrShortCircuitWithoutTouchingTheOtherSide) {
  const PredicateNodePtr small_and_x =
      CreateAndPredicate(CreateAttributeLessPredicate("Size", 10), Exists("X"));
  const PredicateNodePtr big_or_missing = CreateOrPredicate(
      CreateAttributeGreaterPredicate("Size", 10), CreateAttributeLessPredicate("Missing", 1));
  const PredicateNodePtr and_missing_right = CreateAndPredicate(
      CreateAttributeGreaterPredicate("Size", 100), CreateAttributeLessPredicate("Missing", 1));
  const PropertyMap size20{{"Size", std::uint64_t{20}}};
  const PropertyMap size5{{"Size", std::uint64_t{5}}};
  EXPECT_EQ(Decide(small_and_x, size20), "no");
  // 5 < 10 holds, so the right side is decided too; `X` is absent, and an Exists leaf answers
  // false there instead of raising.
  EXPECT_EQ(Decide(small_and_x, size5), "no");
  EXPECT_EQ(Decide(small_and_x, {}), kMissing);
  EXPECT_EQ(Decide(big_or_missing, size20), "yes");
  // 5 > 10 is false and leaves the Or open, so the leaf on `Missing` is reached and raises; with
  // 20 above, the left side settles it and that leaf is never read.
  EXPECT_EQ(Decide(big_or_missing, size5), kMissing);
  EXPECT_EQ(Decide(and_missing_right, size20), "no");
  EXPECT_EQ(Decide(CreateNotPredicate(Exists("A")), {}), "yes");
  // A tree that skipped validation: a null operand that must be visited is refused.
  const std::string null_node = "err:" + std::to_string(kPredicateNodeNotInitializedErrorCode);
  // `A` is present, so the And needs its null right side and raises; with the empty map below, the
  // left side is false and the null is never reached.
  EXPECT_EQ(Decide(CreateAndPredicate(Exists("A"), nullptr), {{"A", true}}), null_node);
  EXPECT_EQ(Decide(CreateAndPredicate(Exists("A"), nullptr), {}), "no");
  EXPECT_EQ(Decide(CreateNotPredicate(nullptr), {}), null_node);
}

// The text must carry the property's name, since the code alone does not tell which leaf of a
// larger tree failed.
TEST(CheckPredicate, MissingPropertyNamesIt) {
  const Common::Error error = error_testing::Thrown(
      [] { CheckPredicate(*CreateAttributeLessPredicate("Size", 10), PropertyMap{}); });
  EXPECT_EQ(error.GetCode(), kRequiredPropertyMissingErrorCode);
  EXPECT_EQ(error.GetText(), u"The required property 'Size' is missing.");
}

// A less leaf turns text into a number (12 < 13), while equality of a number and a text compares
// texts: 10 becomes "10", which differs from "010". A flag counts as 0 or 1, so true equals 1 but
// not 10.
TEST(CheckPredicate, CrossKindComparisons) {
  struct Case {
    const char* label;
    PredicateNodePtr predicate;
    PropertyValueType value;
    std::string expected;
  };
  const Common::Guid guid{};
  const std::vector<Case> cases = {
      {"less reads text as a number", CreateAttributeLessPredicate("X", 13), std::u16string(u"12"),
       "yes"},
      {"less on text that is no number", CreateAttributeLessPredicate("X", 13),
       std::u16string(u"abc"), kMismatch},
      {"less on a GUID", CreateAttributeLessPredicate("X", 13), guid, kMismatch},
      {"10 equals text 10", CreateAttributeEqualsPredicate("X", std::uint64_t{10}),
       std::u16string(u"10"), "yes"},
      {"10 is not text 010", CreateAttributeEqualsPredicate("X", std::uint64_t{10}),
       std::u16string(u"010"), "no"},
      {"10 is not true", CreateAttributeEqualsPredicate("X", std::uint64_t{10}), true, "no"},
      {"1 equals true", CreateAttributeEqualsPredicate("X", std::uint64_t{1}), true, "yes"},
      {"a GUID never equals a number", CreateAttributeEqualsPredicate("X", std::uint64_t{0}), guid,
       "no"},
      {"in finds text 5 as the number 5", In({std::uint64_t{5}, std::u16string(u"7")}),
       std::u16string(u"5"), "yes"},
      {"in finds the number 7 as text 7", In({std::uint64_t{5}, std::u16string(u"7")}),
       std::uint64_t{7}, "yes"},
      {"in misses 6", In({std::uint64_t{5}, std::u16string(u"7")}), std::uint64_t{6}, "no"},
      {"in over one kind", In({std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{9}}),
       std::uint64_t{3}, "yes"},
      {"matches reads a number as text", Matches(u"4?"), std::uint64_t{42}, "yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The value is stored under both names because the wildcard leaf reads `Name` and the other
    // leaves read `X`.
    PropertyMap properties{{"X", c.value}, {"Name", c.value}};
    EXPECT_EQ(Decide(c.predicate, properties), c.expected);
  }
}

// 9 = "9", 9 < 10 and 10 < "9": no order over such a set is consistent, so a lookup in it must not
// rely on one.
TEST(CheckPredicate, InOverMixedKindsFindsEveryEquivalentElement) {
  const AttributeInSetPredicateNode::ValueSet values = {std::uint64_t{9},     std::uint64_t{10},
                                                        std::u16string(u"9"), std::string("10"),
                                                        std::u16string(u"x"), true};
  // The loop runs over the elements the set kept, so it holds even if equivalent values such as 9
  // and "9" were merged on insertion.
  for (const PropertyValueType& value : values) {
    EXPECT_TRUE(ContainsPropertyValue(values, value)) << value.index();
  }
  // Neither of these two values is listed in the set in this form: UTF-16 "10" is found through
  // the number 10 or the UTF-8 "10", and 1 through true.
  EXPECT_TRUE(ContainsPropertyValue(values, std::u16string(u"10")));
  EXPECT_TRUE(ContainsPropertyValue(values, std::uint64_t{1}));
  EXPECT_FALSE(ContainsPropertyValue(values, std::uint64_t{11}));
  // A GUID and a number are unordered, which is not the same as equal.
  const AttributeInSetPredicateNode::ValueSet numbers = {std::uint64_t{0}, true};
  EXPECT_FALSE(ContainsPropertyValue(numbers, Common::Guid{}));
}

// A GUID and a number are neither less nor greater than each other: the set keeps both.
TEST(CheckPredicate, InKeepsAGuidAndANumberAlike) {
  Common::Guid guid{};
  guid.data1 = 7;
  // Both insertion orders are tried, because an ordering that took the GUID and 5 for equal would
  // drop whichever came second.
  const AttributeInSetPredicateNode::ValueSet sets[] = {
      {guid, std::uint64_t{5}}, {std::uint64_t{5}, guid}, {guid, true, std::uint64_t{5}}};
  for (const auto& values : sets) {
    SCOPED_TRACE(values.size());
    EXPECT_GE(values.size(), 2u);
    EXPECT_EQ(Decide(In(values), {{"X", std::uint64_t{5}}}), "yes");
    EXPECT_EQ(Decide(In(values), {{"X", guid}}), "yes");
    EXPECT_EQ(Decide(In(values), {{"X", std::uint64_t{6}}}), "no");
  }
}

// Shared nodes name 2^levels paths; each is decided once per item (the old walk never ended).
TEST(CheckPredicate, SharedNodesAreDecidedOnce) {
  // 40 levels give 2^40, about 1.1 trillion, paths. The leaf is true under And and false under Or,
  // so no operator can stop after its left side and the test depends on results being reused.
  constexpr int kLevels = 40;
  const PropertyMap with_x{{"X", true}};
  EXPECT_EQ(Decide(query_testing::SharedChain(kLevels, Exists("X"), CreateAndPredicate), with_x),
            "yes");
  EXPECT_EQ(Decide(query_testing::SharedChain(kLevels, Exists("Y"), CreateOrPredicate), with_x),
            "no");
  EXPECT_EQ(Decide(CreateNotPredicate(
                       query_testing::SharedChain(kLevels, Exists("Y"), CreateOrPredicate)),
                   with_x),
            "yes");
}

TEST(PropertyValueOrder, GuidsCompareByFieldsNumerically) {
  Common::Guid small{};
  Common::Guid big{};
  // Read as numbers, 2 is less than 0x100 (256); a bytewise comparison would see 00 before 02 and
  // give the opposite answer.
  small.data1 = 0x00000100;  // stored bytes 00 01 00 00
  big.data1 = 0x00000002;    // stored bytes 02 00 00 00
  EXPECT_TRUE(IsPropertyValueLess(big, small));
  Common::Guid last_a{};
  Common::Guid last_b{};
  // All other fields are equal, so the last byte has to decide.
  last_a.data4[7] = 1;
  last_b.data4[7] = 2;
  EXPECT_TRUE(IsPropertyValueLess(last_a, last_b));
  EXPECT_FALSE(IsPropertyValueLess(std::uint64_t{1}, small));
  EXPECT_FALSE(IsPropertyValueLess(small, std::uint64_t{1}));
  // Compared as text, since '1' sorts before '9'; as numbers 10 < 9 would be false.
  EXPECT_TRUE(IsPropertyValueLess(std::uint64_t{10}, std::u16string(u"9")));
}

// In `*ab` against `abab` the literal after the star is taken at its leftmost place, offset 0,
// which leaves the second `ab` unmatched and there is no second try. A `?` after a star is not
// pinned that way, so `*?` accepts `xyz`. A lone backslash at the end of a pattern adds nothing.
TEST(MatchWildcard, Table) {
  struct Case {
    const char16_t* pattern;
    const char16_t* text;
    bool match;
  };
  const std::vector<Case> cases = {
      {u"*.txt", u"a.txt", true}, {u"*.txt", u".txt", true}, {u"*.txt", u"a.txt.bak", false},
      {u"a?c", u"abc", true},     {u"a?c", u"ac", false},    {u"a*", u"a", true},
      {u"*", u"", true},          {u"", u"", true},          {u"", u"a", false},
      {u"\\*", u"*", true},       {u"\\*", u"a", false},     {u"*ab", u"abab", false},
      {u"?a", u"", false},        {u"a\\", u"a", true},      {u"**", u"abc", true},
      {u"**", u"", true},         {u"*?", u"", false},       {u"*?", u"x", true},
      {u"*?", u"xyz", true},      {u"\\?", u"?", true},      {u"\\\\", u"\\", true},
      {u"a*c", u"abbc", true},    {u"a*c", u"abcd", false},  {u"ab", u"abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Narrow(std::u16string(c.pattern)) + " ~ " +
                 testing::Narrow(std::u16string(c.text)));
    EXPECT_EQ(MatchWildcard(c.pattern, c.text), c.match);
  }
}

// `MatchWildcard` itself never folds case, so the leaf has to do it. Neither name ends in exactly
// `.TXT`, so the case-sensitive pattern rejects both.
TEST(CheckPredicate, MatchesFoldsCaseOnlyWhenAsked) {
  for (const char16_t* name : {u"a.txt", u"A.TxT"}) {
    const PropertyMap properties{{"Name", std::u16string(name)}};
    EXPECT_EQ(Decide(Matches(u"*.TXT", false), properties), "yes");
    EXPECT_EQ(Decide(Matches(u"*.TXT", true), properties), "no");
  }
}

TEST(CheckPredicate, DeepNestingIsDecidedWithoutRecursion) {
  PredicateNodePtr deep = Exists("A");
  // The count is odd, so the true leaf comes out negated; an even count would give "yes" and hide
  // a walk that skipped the Nots.
  for (int i = 0; i < 200001; ++i) deep = CreateNotPredicate(deep);
  EXPECT_EQ(Decide(deep, {{"A", true}}), "no");
  PredicateNodePtr chain = Exists("A");
  // The chain grows on the right and each left leaf is true, so the walk has to go down all 200000
  // levels.
  for (int i = 0; i < 200000; ++i) chain = CreateAndPredicate(Exists("A"), chain);
  EXPECT_EQ(Decide(chain, {{"A", true}}), "yes");
}

// Attributes 1 and 2 both carry `Name`, while `A` and `B` occur in one each, so a merged map shows
// which attribute a value came from. `tree_` is declared before `reader_` so that the reader is
// destroyed first.
class ReadPropertiesTest : public ::testing::Test {
 protected:
  ReadPropertiesTest() {
    testing::FakeItem item{.name = u"i"};
    item.properties[1] = {{"Name", std::u16string(u"one")}, {"A", std::uint64_t{1}}};
    item.properties[2] = {{"Name", std::u16string(u"two")}, {"B", std::uint64_t{2}}};
    tree_ = std::make_unique<testing::FakeTreeStorage>(item);
    reader_ = tree_->OpenReader();
  }

  std::unique_ptr<testing::FakeTreeStorage> tree_;
  ItemReaderPtr reader_;
};

// An absent selection and one that lists both attributes must merge alike: `Name` stays "one" from
// attribute 1, and attribute 2 adds just `B`.
TEST_F(ReadPropertiesTest, FirstAttributeWins) {
  for (const AttributeIdSet& ids :
       {AttributeIdSet(), AttributeIdSet(std::set<std::uint32_t>{1, 2})}) {
    PropertyMapHolder merged;
    ReadMergedProperties(*reader_, ids, merged);
    EXPECT_EQ(*merged, (PropertyMap{{"Name", std::u16string(u"one")},
                                    {"A", std::uint64_t{1}},
                                    {"B", std::uint64_t{2}}}));
  }
}

TEST_F(ReadPropertiesTest, SelectionSkipsAttributesTheItemLacks) {
  // The counter is read first, so that the check below counts the reads of this merge alone.
  const int reads = tree_->Calls("ReadProperties");
  PropertyMapHolder merged;
  ReadMergedProperties(*reader_, std::set<std::uint32_t>{2, 5}, merged);
  EXPECT_EQ(*merged, (PropertyMap{{"Name", std::u16string(u"two")}, {"B", std::uint64_t{2}}}));
  // One read for two selected ids: attribute 5 is not asked for at all, rather than read and
  // ignored.
  EXPECT_EQ(tree_->Calls("ReadProperties") - reads, 1);

  PropertyMapHolder none;
  // A present but empty set selects nothing, unlike an absent one, which selects all; the map is
  // still made, so it can be dereferenced.
  ReadMergedProperties(*reader_, std::set<std::uint32_t>{}, none);
  EXPECT_TRUE(none->empty());

  std::map<std::uint32_t, PropertyMapHolder> by_id;
  ReadAttributesProperties(*reader_, std::set<std::uint32_t>{2, 5}, by_id);
  // Attribute 5 gets no entry, not even one with a null or empty map.
  ASSERT_EQ(by_id.size(), 1u);
  EXPECT_EQ(by_id.at(2)->at("B"), PropertyValueType(std::uint64_t{2}));
}

}  // namespace
}  // namespace AppBackup
