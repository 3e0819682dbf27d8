/*
 * Checks the cache policies on small caches of integers, then the finder's use of them with null
 * readers. The order list is the main evidence: the tests read its keys from front to back, where
 * the back is the next entry to be dropped. `Find` leaves the order as it is, so the checks do not
 * disturb what they measure.
 */
#include "plugin/items/item_by_uid_finder.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "plugin/items/null_item_reader.h"

namespace AppBackup {
namespace {

// The time 5 is shared by the keys of the cache tests, so they differ by name alone.
ItemUid Key(const std::u16string& name) { return {name, 0, 5}; }

template <class Cache>
std::vector<std::u16string> Names(const Cache& cache) {
  std::vector<ItemUid> keys;
  cache.OrderedKeys(std::back_inserter(keys));
  std::vector<std::u16string> names;
  for (const ItemUid& key : keys) names.push_back(key.name);
  return names;
}

TEST(GenericCache, LruDropsTheLeastRecentlyUsed) {
  GenericCache<ItemUid, int, LruPolicy> cache(30);
  // Fills the cache to its capacity with one-character names from "A" on; "A" ends at the back as
  // the oldest.
  for (int i = 0; i < 30; ++i) cache.Put(Key(std::u16string(1, char16_t(u'A' + i))), i);
  // Moves "A" to the front, which leaves "B" at the back, so the next new key drops "B".
  cache.Touch(*cache.Find(Key(u"A")));
  cache.Put(Key(u"new"), 99);
  EXPECT_EQ(cache.Size(), 30u);
  EXPECT_NE(cache.Find(Key(u"A")), nullptr);
  EXPECT_EQ(cache.Find(Key(u"B")), nullptr);
  EXPECT_EQ(Names(cache).front(), u"new");
}

TEST(GenericCache, LfuDropsTheLeastUsedOldestFirst) {
  GenericCache<ItemUid, int, LfuPolicy> cache(3);
  cache.Put(Key(u"a"), 1);
  cache.Put(Key(u"b"), 2);
  cache.Put(Key(u"c"), 3);
  cache.Touch(*cache.Find(Key(u"a")));  // a: 2 uses; b and c: 1, b reached it first
  EXPECT_EQ(Names(cache), (std::vector<std::u16string>{u"a", u"c", u"b"}));
  // b and c both have one use, but b stands behind c, so b goes. d starts with one use and is
  // placed in front of its equal c, behind a with two.
  cache.Put(Key(u"d"), 4);
  EXPECT_EQ(cache.Find(Key(u"b")), nullptr);
  EXPECT_EQ(Names(cache), (std::vector<std::u16string>{u"a", u"d", u"c"}));
  // A replaced value keeps its entry and counts a use.
  cache.Put(Key(u"c"), 30);
  EXPECT_EQ(cache.Find(Key(u"c"))->value, 30);
  // The replacement took c from one use to two, level with a, and the newest among equals stands
  // first.
  EXPECT_EQ(Names(cache), (std::vector<std::u16string>{u"c", u"a", u"d"}));
}

TEST(GenericCache, CapacityZeroKeepsEverything) {
  GenericCache<ItemUid, int, LruPolicy> cache(0);
  // Names start at character 1 and are distinct, so 500 stores make 500 entries.
  for (int i = 0; i < 500; ++i) cache.Put(Key(std::u16string(1, char16_t(i + 1))), i);
  EXPECT_EQ(cache.Size(), 500u);
}

TEST(ItemByUidFinder, CachedReaderTouchesItsAncestors) {
  ItemByUidFinder finder;
  const auto root = CreatePathBuilder(u"");
  const auto a = root->AddChild(u"a");
  const auto ab = a->AddChild(u"b");
  const ItemReaderPtr reader_c = CreateNullItemReader();
  finder.StoreAncestorReader(*root, u"a", 5, CreateNullItemReader());
  finder.StoreAncestorReader(*a, u"b", 5, CreateNullItemReader());
  finder.StoreAncestorReader(*root, u"x", 5, CreateNullItemReader());
  finder.StoreParentReader(*ab, u"c", 5, reader_c);
  finder.StoreParentReader(*ab, u"z", 5, CreateNullItemReader());
  // Three entries with one use each stand newest first.
  EXPECT_EQ(Names(finder.Ancestors()), (std::vector<std::u16string>{u"x", u"a/b", u"a"}));

  // The walk touches a/b first and a second. Both reach two uses, so a, the later one, ends in
  // front, and x stays at one.
  EXPECT_EQ(finder.FindCachedReader({u"a/b/c", 0, 5}), reader_c);
  // a/b and a each gained a use; a/b/c kept its place behind a/b/z.
  EXPECT_EQ(Names(finder.Ancestors()), (std::vector<std::u16string>{u"a", u"a/b", u"x"}));
  EXPECT_EQ(Names(finder.Parents()), (std::vector<std::u16string>{u"a/b/z", u"a/b/c"}));
  // The backup time is part of the key: the same path at time 6 is a miss.
  EXPECT_EQ(finder.FindCachedReader({u"a/b/c", 0, 6}), nullptr);
}

TEST(ItemByUidFinder, ParentAndAncestorLookupsCopyBetweenCaches) {
  ItemByUidFinder finder;
  const auto root = CreatePathBuilder(u"");
  finder.StoreParentReader(*root, u"p", 1, CreateNullItemReader());
  finder.StoreAncestorReader(*root, u"q", 1, CreateNullItemReader());
  // p was stored only as a parent, so this hit must come from the other cache.
  EXPECT_NE(finder.FindAncestorReader(*root->AddChild(u"p"), 1), nullptr);
  EXPECT_EQ(finder.Ancestors().Size(), 2u);  // p was copied up
  EXPECT_NE(finder.FindParentReader(*root->AddChild(u"q"), 1), nullptr);
  EXPECT_EQ(finder.Parents().Size(), 2u);  // q was copied down

  finder.ClearItemReaderCache();
  EXPECT_EQ(finder.FindParentReader(*root->AddChild(u"p"), 1), nullptr);
  EXPECT_EQ(finder.FindAncestorReader(*root->AddChild(u"q"), 1), nullptr);
  // Clearing caches that are already empty must do no harm.
  finder.ClearItemReaderCache();
}

}  // namespace
}  // namespace AppBackup
