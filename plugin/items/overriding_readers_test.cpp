/*
 * Runs both decorators over a fake tree, and the attribute one also over a reader that shares its
 * cached map. The merge tests cover a rank the item has and one it lacks, and check that neither
 * the storage nor a shared map changes. The version test goes two levels down, once by enumeration
 * and once by lookup, because each route wraps children in its own call.
 */
#include "plugin/items/overriding_readers.h"

#include <gtest/gtest.h>

#include <vector>

#include "plugin/items/null_item_reader.h"
#include "plugin/items/testing/fake_storages.h"

namespace AppBackup {
namespace {

using testing::AttributeRanksOf;
using testing::FakeTreeStorage;
using testing::PropertiesAt;

// Stores the values as 64-bit unsigned integers, so maps built here compare equal only to entries
// of that same type.
PropertyMap Numbers(std::initializer_list<std::pair<const char*, std::uint64_t>> entries) {
  PropertyMap map;
  for (const auto& [name, value] : entries) map[name] = value;
  return map;
}

TEST(AttributesOverridingItemReader, MergesOverTheWrappedRank) {
  FakeTreeStorage tree(
      {.name = u"item",
       .properties = {{7, Numbers({{"a", 1}, {"b", 2}})}, {2, Numbers({{"z", 9}})}},
       .children = {{.name = u"child"}}});
  // Key b is in both maps and shows which side wins; a and c are each in one map and show that
  // nothing is lost.
  auto properties = std::make_shared<PropertyMap>(Numbers({{"b", 3}, {"c", 4}}));
  const auto reader =
      CreateAttributesOverridingItemReader(tree.OpenReader(), 7, std::move(properties));
  EXPECT_EQ(properties, nullptr) << "the holder is taken over";
  EXPECT_EQ(PropertiesAt(*reader, 7), Numbers({{"a", 1}, {"b", 3}, {"c", 4}}));
  EXPECT_EQ(PropertiesAt(*reader, 2), Numbers({{"z", 9}}));
  // Rank 7 already exists in the item, so the decorator must not append it a second time.
  EXPECT_EQ(AttributeRanksOf(*reader), (std::vector<std::uint32_t>{2, 7}))
      << "listed once, in place";
  // Opens a second reader straight from the storage, bypassing the decorator, to see the stored
  // values.
  EXPECT_EQ(PropertiesAt(*tree.OpenReader(), 7), Numbers({{"a", 1}, {"b", 2}}))
      << "storage untouched";
  EXPECT_NE(reader->FindChild({u"child", 0, 0}), nullptr);
}

TEST(AttributesOverridingItemReader, AddsARankTheItemLacks) {
  // The item has only rank 0, so reading kItemLayerRank takes the branch that copies the
  // overriding map without a merge.
  FakeTreeStorage tree({.name = u"item", .properties = {{0, {}}}});
  auto properties = std::make_shared<PropertyMap>(Numbers({{"c", 4}}));
  const auto reader = CreateAttributesOverridingItemReader(tree.OpenReader(), kItemLayerRank,
                                                           std::move(properties));
  EXPECT_TRUE(reader->HasAttributes(kItemLayerRank));
  EXPECT_EQ(AttributeRanksOf(*reader), (std::vector<std::uint32_t>{0, kItemLayerRank})) << "last";
  PropertyMapHolder first;
  reader->ReadProperties(kItemLayerRank, first);
  EXPECT_EQ(*first, Numbers({{"c", 4}}));
  (*first)["c"] = std::uint64_t{5};
  // The first copy was changed to 5 above; reading 4 again proves that the decorator's own map was
  // not handed out.
  EXPECT_EQ(PropertiesAt(*reader, kItemLayerRank), Numbers({{"c", 4}})) << "callers get copies";
}

// A reader that hands out the one map it caches, as caching readers do.
class SharingReader : public NullItemReader {
 public:
  void GetAttributeRanks(std::vector<std::uint32_t>& ranks) const override { ranks = {7}; }
  // Ignores the rank and assigns the pointer itself, so a merge done in place would alter the
  // cached map.
  void ReadProperties(std::uint32_t, PropertyMapHolder& holder) const override { holder = cached; }
  PropertyMapHolder cached = std::make_shared<PropertyMap>(Numbers({{"a", 1}}));
};

TEST(AttributesOverridingItemReader, NeverChangesAMapTheWrappedReaderShares) {
  auto sharing = std::make_shared<SharingReader>();
  const auto reader = CreateAttributesOverridingItemReader(
      sharing, 7, std::make_shared<PropertyMap>(Numbers({{"b", 2}})));
  EXPECT_EQ(PropertiesAt(*reader, 7), Numbers({{"a", 1}, {"b", 2}}));
  // If b showed up here, the decorator would have merged into the cached map instead of a copy.
  EXPECT_EQ(*sharing->cached, Numbers({{"a", 1}}));
}

TEST(VersionPropagator, ReachesGrandchildren) {
  // The stored times 1, 2 and 3 all differ from -40, so a level that was not wrapped would show
  // its own time.
  FakeTreeStorage tree({.name = u"root",
                        .backup_time = 1,
                        .children = {{.name = u"a",
                                      .type = 5,
                                      .backup_time = 2,
                                      .children = {{.name = u"g", .type = 6, .backup_time = 3}}}}});
  const auto root = CreateVersionPropagator(tree.OpenReader(), -40);
  EXPECT_EQ(root->GetUid(), (ItemUid{u"root", 0, -40}));
  auto children = root->GetChildren();
  ASSERT_TRUE(children->IsValid());
  auto grandchildren = children->GetValue()->GetChildren();
  ASSERT_TRUE(grandchildren->IsValid());
  // Only the time is replaced; the name g and type 6 are still those of the stored item.
  EXPECT_EQ(grandchildren->GetValue()->GetUid(), (ItemUid{u"g", 6, -40}));
  const auto found = root->FindChild({u"a", 0, 0});
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->FindChild({u"g", 0, 0})->GetUid(), (ItemUid{u"g", 6, -40}));
  // A miss must stay null and not become a decorator around null.
  EXPECT_EQ(root->FindChild({u"none", 0, 0}), nullptr);
}

}  // namespace
}  // namespace AppBackup
