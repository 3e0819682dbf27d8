/*
 * Pins the defaults of a fresh query and the behaviour of the option accessors. The option tests
 * build a map or selection by hand, call one accessor and look at the stored or returned value.
 */
#include "plugin/values/item_query.h"

#include <gtest/gtest.h>

#include "plugin/foundation/errors/testing/error_testing.h"

namespace AppBackup {
namespace {

// A fresh subquery owns an empty parameter map, while fresh selection options hold a null one, so
// code that reads the latter has to check the pointer first.
TEST(ItemQuery, Defaults) {
  const ItemQuery query;
  EXPECT_TRUE(query.What.BackupTime.IsEmpty());
  EXPECT_TRUE(query.What.StartPath.empty());
  EXPECT_EQ(query.What.Traversal, SelfAndDescendants);
  EXPECT_TRUE(query.What.PropertyNames.IsEmpty());
  EXPECT_FALSE(query.What.BoundByReference);
  EXPECT_TRUE(query.Where.IsEmpty());
  EXPECT_TRUE(query.TreeFilter.IsEmpty());
  EXPECT_TRUE(query.Sort.IsEmpty());
  EXPECT_TRUE(query.Aggregate.IsEmpty());
  EXPECT_EQ(query.Skip, 0u);
  EXPECT_TRUE(query.Limit.IsEmpty());
  ASSERT_NE(query.Parameters, nullptr);
  EXPECT_TRUE(query.Parameters->empty());
  const SelectionOptions options;
  EXPECT_TRUE(options.AttributeIds.IsEmpty());
  EXPECT_TRUE(options.Ranks.IsEmpty());
  EXPECT_EQ(options.Parameters, nullptr);
}

// The option starts as a string, so the test fails if the old value or its kind is kept.
TEST(QueryOptions, ResultDepthReplacesAnyKind) {
  PropertyMap options{{kQueryResultDepthOption, std::u16string(u"deep")}};
  SetQueryResultDepth(options, 3);
  EXPECT_EQ(options.at(kQueryResultDepthOption), PropertyValue(std::uint64_t{3}));
}

// Walks through the three states in turn: null map, map without the option, option set to true.
TEST(QueryOptions, NonCachingItemsCursor) {
  SelectionOptions options;
  EXPECT_FALSE(IsNonCachingItemsCursor(options));
  options.Parameters = std::make_shared<PropertyMap>();
  EXPECT_FALSE(IsNonCachingItemsCursor(options));
  (*options.Parameters)[kNonCachingItemsCursorOption] = true;
  EXPECT_TRUE(IsNonCachingItemsCursor(options));
}

TEST(QueryOptions, TopDownVisitingDepth) {
  PropertyMap options;
  EXPECT_TRUE(GetTopDownVisitingDepth(options).IsEmpty());
  options[kTopDownVisitingDepthOption] = std::uint64_t{4};
  EXPECT_EQ(GetTopDownVisitingDepth(options).Get(), 4u);
  // 1 << 32 is the smallest value beyond 32 bits. The test asks for some error and does not fix
  // its code.
  options[kTopDownVisitingDepthOption] = std::uint64_t{1} << 32;
  EXPECT_NE(error_testing::ThrownCode([&] { GetTopDownVisitingDepth(options); }), 0u);
}

// Attribute ids start as {1, 2} and ranks start absent, so both replacing and first setting are
// covered. The second call shows that {0x102} gives way to {0} and is not merged with it.
TEST(QueryOptions, ReadScopeReplacesBothRankSets) {
  ItemSelection selection;
  selection.Options.AttributeIds = std::set<std::uint32_t>{1, 2};
  SetQueryReadScope(selection, false);
  EXPECT_EQ(selection.Options.AttributeIds.Get(), (std::set<std::uint32_t>{0x102}));
  EXPECT_EQ(selection.Options.Ranks.Get(), (std::set<std::uint32_t>{0}));
  SetQueryReadScope(selection, true);
  EXPECT_EQ(selection.Options.AttributeIds.Get(), (std::set<std::uint32_t>{0}));
  EXPECT_EQ(selection.Options.Ranks.Get(), (std::set<std::uint32_t>{0}));
}

}  // namespace
}  // namespace AppBackup
