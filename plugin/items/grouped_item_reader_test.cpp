/*
 * Checks the grouped reader over two small trees, and the lifetime rules of the resolver handle.
 * The fixture's trees overlap in one rank, one property key and one child name, so each merging
 * rule has a conflict to settle. KeepingStorage holds on to its resolver, which lets the last test
 * look at the resolver after the handle is gone.
 */
#include "plugin/items/grouped_item_reader.h"

#include <gtest/gtest.h>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/testing/fake_storages.h"

namespace AppBackup {
namespace {

using error_testing::ThrownCode;
using testing::AttributeRanksOf;
using testing::FakeStorageReader;
using testing::FakeTreeStorage;
using testing::PropertiesAt;

struct Grouped : ::testing::Test {
  // The ranks are listed as 3, then 1, so the ascending result cannot come from the input order.
  FakeTreeStorage r1{{.name = u"r1",
                      .properties = {{3, {{"k", std::uint64_t{1}}}}, {1, {}}},
                      .children = {{.name = u"a"}, {.name = u"both"}}}};
  FakeTreeStorage r2{
      {.name = u"r2",
       .properties = {{2, {}}, {3, {{"k", std::uint64_t{2}}, {"m", std::uint64_t{3}}}}},
       .children = {{.name = u"both"}, {.name = u"b"}}}};
  // Declared after the trees, so it is built after them and destroyed before them.
  GroupedItemReader root{{r1.OpenReader(), r2.OpenReader()}};
};

TEST_F(Grouped, MergesRanksAndProperties) {
  EXPECT_EQ(AttributeRanksOf(root), (std::vector<std::uint32_t>{1, 2, 3}));
  // Both trees have "k" at rank 3: r1's value 1 wins over r2's 2, while "m" comes from r2 alone.
  EXPECT_EQ(PropertiesAt(root, 3), (PropertyMap{{"k", std::uint64_t{1}}, {"m", std::uint64_t{3}}}));
  EXPECT_FALSE(root.HasAttributes(9));
  // Filled beforehand to show that reading a rank no reader has still empties the caller's map.
  auto holder = std::make_shared<PropertyMap>(PropertyMap{{"old", true}});
  root.ReadProperties(9, holder);
  EXPECT_TRUE(holder->empty());
}

TEST_F(Grouped, ChildrenComeReaderByReader) {
  EXPECT_EQ(root.FindChild({u"both", 0, 0})->GetUid(),
            r1.OpenReader()->FindChild({u"both", 0, 0})->GetUid());
  // Absent from the first reader, so the search has to go on to the second.
  EXPECT_NE(root.FindChild({u"b", 0, 0}), nullptr);
  EXPECT_EQ(root.FindChild({u"none", 0, 0}), nullptr);
  std::vector<std::u16string> names;
  for (auto children = root.GetChildren(); children->IsValid(); children->MoveNext()) {
    names.push_back(children->GetValue()->GetUid().name);
  }
  // "both" appears twice, once per reader, because enumeration does not merge children.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"both", u"both", u"b"}));
}

// Keeps the resolver it is opened with, as storages do.
struct KeepingStorage : FakeStorageReader {
  KeepingStorage(FakeTreeStorage& tree, bool has_root)
      : FakeStorageReader(tree, 8u), has_root(has_root) {}
  std::unique_ptr<ItemReader> OpenRootReader(std::shared_ptr<LinkResolver> resolver) override {
    // Copied before the argument is moved into the base call.
    kept = resolver;
    return has_root ? FakeStorageReader::OpenRootReader(std::move(resolver)) : nullptr;
  }
  bool has_root;
  std::shared_ptr<LinkResolver> kept;
};

TEST(CreateLinkResolver, OneRootIsUsedAlone) {
  FakeTreeStorage tree({.name = u"", .children = {{.name = u"a"}}});
  const auto rootless = std::make_shared<KeepingStorage>(tree, false);
  const auto rooted = std::make_shared<KeepingStorage>(tree, true);
  // The rootless storage comes first and is skipped, which leaves one root and no need for a
  // group.
  const auto handle = CreateLinkResolver({rootless, rooted}, std::make_shared<ItemByUidFinder>());
  EXPECT_EQ(dynamic_cast<GroupedItemReader*>(handle->Find({u"", 0, 0}).get()), nullptr);
  EXPECT_NE(handle->Find({u"a", 0, 0}), nullptr);

  // With no root at all a resolver is still returned, and the failure shows up at Find.
  const auto none = CreateLinkResolver({rootless}, std::make_shared<ItemByUidFinder>());
  EXPECT_EQ(ThrownCode([&] { none->Find({u"a", 0, 0}); }), kItemReferenceNotResolvedErrorCode);
}

TEST(CreateLinkResolver, ReleasingTheHandleReleasesTheRoot) {
  FakeTreeStorage first({.name = u"", .children = {{.name = u"a"}}});
  FakeTreeStorage second({.name = u"", .children = {{.name = u"b"}}});
  const auto s1 = std::make_shared<KeepingStorage>(first, true);
  const auto s2 = std::make_shared<KeepingStorage>(second, true);
  std::shared_ptr<LinkResolver> handle =
      CreateLinkResolver({s1, s2}, std::make_shared<ItemByUidFinder>());
  EXPECT_NE(dynamic_cast<GroupedItemReader*>(handle->Find({u"", 0, 0}).get()), nullptr);
  EXPECT_NE(handle->Find({u"b", 0, 0}), nullptr);
  // Same resolver object, different ownership: `handle` also keeps the root alive, while `kept`
  // does not.
  EXPECT_EQ(s1->kept.get(), handle.get());

  handle.reset();
  // "a" exists in the first tree, so the failure comes from the released root and not from a
  // missing item.
  EXPECT_EQ(ThrownCode([&] { s1->kept->Find({u"a", 0, 0}); }), kItemReferenceNotResolvedErrorCode);
}

}  // namespace
}  // namespace AppBackup
