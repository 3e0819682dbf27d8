/*
 * Checks the queries as plain data, without running them. Each test looks at the traversal fields
 * and then hands the condition to a shared helper, which takes the predicate tree apart and
 * compares both leaves.
 */
#include "plugin/items/session_queries.h"

#include <gtest/gtest.h>

#include <string>

#include "plugin/items/item_properties.h"

namespace AppBackup {
namespace {

// The two equality leaves under the query's AND node.
void ExpectSessionCondition(const ItemQuery& query, const std::string& attribute,
                            const PropertyValue& value) {
  // The assertions guard the dereferences that follow; a failed one leaves this helper, not the
  // calling test.
  ASSERT_TRUE(query.Where.HasValue());
  const auto* both = dynamic_cast<const AndPredicateNode*>(query.Where.Get().get());
  ASSERT_NE(both, nullptr);
  // The casts also fix the order of the operands: item type on the left, the searched attribute on
  // the right.
  const auto* type = dynamic_cast<const AttributeEqualsPredicateNode*>(both->Left().get());
  const auto* other = dynamic_cast<const AttributeEqualsPredicateNode*>(both->Right().get());
  ASSERT_NE(type, nullptr);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(type->AttributeName(), "ItemType");
  EXPECT_EQ(type->Value(), PropertyValue(std::uint64_t{0x80000001}));
  EXPECT_EQ(other->AttributeName(), attribute);
  EXPECT_EQ(other->Value(), value);
}

TEST(SessionQueries, ByBackupId) {
  const PropertyValue id = std::u16string(u"backup-7");
  const ItemQuery query = SelectSessionByBackupId(id);
  EXPECT_EQ(query.What.Traversal, Children);
  // Searching by id sets neither a time nor a path, so these must keep their defaults.
  EXPECT_TRUE(query.What.BackupTime.IsEmpty());
  EXPECT_TRUE(query.What.StartPath.empty());
  ASSERT_TRUE(query.Limit.HasValue());
  EXPECT_EQ(query.Limit.Get(), 1u);
  EXPECT_EQ(query.Skip, 0u);
  EXPECT_TRUE(query.TreeFilter.IsEmpty());
  ExpectSessionCondition(query, "BackupId", id);
}

TEST(SessionQueries, ByBackupTime) {
  const ItemQuery query = SelectSessionsByBackupTime(1234);
  EXPECT_EQ(query.What.Traversal, Self);
  EXPECT_EQ(query.What.BackupTime.Get(), 1234u);
  EXPECT_EQ(query.What.StartPath, u"Session");
  // Unlike the search by id, this one sets no limit.
  EXPECT_TRUE(query.Limit.IsEmpty());
  EXPECT_TRUE(query.TreeFilter.IsEmpty());
  ExpectSessionCondition(query, "BackupTime", PropertyValue(std::uint64_t{1234}));
}

}  // namespace
}  // namespace AppBackup
