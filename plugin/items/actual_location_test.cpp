/*
 * Runs single steps of the location logic on fake items and compares the outcome as uids. A table
 * covers the choice between an item's own link and its parent's location; separate tests cover
 * path sharing and locations without a path.
 */
#include "plugin/items/actual_location.h"

#include <gtest/gtest.h>

#include "plugin/file/paths/path_builder.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/testing/fake_tree_storage.h"

namespace AppBackup {
namespace {

using error_testing::ExpectThrown;
using testing::FakeItem;
using testing::FakeTreeStorage;

// Builds the properties through SetActualUid, so the tests need not spell out how a uid is stored.
PropertyMap LinkTo(const ItemUid& uid) {
  PropertyMap properties;
  SetActualUid(uid, properties);
  return properties;
}

ActualLocation At(const std::u16string& path, std::uint32_t type, std::int64_t time) {
  return ActualLocationValue{CreatePathBuilder(path), type, time};
}

TEST(ActualLocation, ExtendRestartsOrExtends) {
  // Type 4 and time -9 differ from the parents' 1 and 2, so a mismatch shows which side the values
  // came from.
  const ItemUid kLinked{u"/x/y", 4, -9};
  struct Case {
    const char* label;
    FakeItem child;
    ActualLocation parent;
    Core::Optional<ItemUid> expected;
  };
  const Case kCases[] = {
      {"no link under an empty parent", {.name = u"c"}, {}, {}},
      {"own link under an empty parent",
       {.name = u"c", .properties = {{kItemLayerRank, LinkTo(kLinked)}}},
       {},
       kLinked},
      {"own link restarts under a set parent",
       {.name = u"c", .properties = {{kItemLayerRank, LinkTo(kLinked)}}},
       At(u"a/b", 1, 2),
       kLinked},
      {"an empty ActualUid extends",
       {.name = u"c", .properties = {{kItemLayerRank, {{kActualUidProperty, PropertyBytes{}}}}}},
       At(u"a/b", 1, 2),
       ItemUid{u"a/b/c", 1, 2}},
      {"extends a set parent", {.name = u"c"}, At(u"a/b", 1, 2), ItemUid{u"a/b/c", 1, 2}},
      {"escapes the child's name", {.name = u"c/d"}, At(u"a", 1, 2), ItemUid{u"a/c\\/d", 1, 2}},
  };
  // In the last row the slash belongs to the name, so it must come out escaped as c\/d and not add
  // a path level.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    FakeTreeStorage tree(c.child);
    const ActualLocation result = ExtendActualUid(*tree.OpenReader(), c.parent);
    // Asserted, not just expected, because the uids can be compared only when both sides are set.
    ASSERT_EQ(result.HasValue(), c.expected.HasValue());
    if (result.HasValue()) {
      EXPECT_EQ(ToUid(result), c.expected.Get());
    }
  }
}

// Copies of a location share one path builder, so a step that changed it in place would also move
// the parent and its other children.
TEST(ActualLocation, ExtendingLeavesTheParentPathAsItWas) {
  FakeTreeStorage tree({.name = u"c"});
  const ActualLocation parent = At(u"a/b", 1, 2);
  const ActualLocation child = ExtendActualUid(*tree.OpenReader(), parent);
  EXPECT_EQ(child.Get().FullPath->GetPath(), u"a/b/c");
  EXPECT_EQ(parent.Get().FullPath->GetPath(), u"a/b");
}

// Both functions raise the same kind of error, so the recorded expression text is what tells the
// two places apart.
const char* Expression(const Common::Error& error) {
  const ErrorRecord* record = error.GetRecord();
  return record->operations->GetAnsiParameter(record, "Expression");
}

TEST(ActualLocation, MissingPathsAreExpressionErrors) {
  FakeTreeStorage tree({.name = u"c"});
  // A set location with a null path, unlike an empty one, for which ExtendActualUid would return
  // empty without an error.
  const ActualLocation no_path = ActualLocationValue{nullptr, 1, 2};
  const Common::Error extend = ExpectThrown([&] { ExtendActualUid(*tree.OpenReader(), no_path); });
  EXPECT_EQ(extend.GetCode(), kExpressionErrorCode);
  EXPECT_STREQ(Expression(extend), "result.FullPath");
  const Common::Error to_uid = ExpectThrown([&] { ToUid(no_path); });
  EXPECT_STREQ(Expression(to_uid), "FullPath");
}

}  // namespace
}  // namespace AppBackup
