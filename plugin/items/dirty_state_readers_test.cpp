/*
 * Exercises the visibility and dirtiness rules on small fake trees. One table crosses item kinds
 * with reader masks and checks lookup and listing through the root reader. A second table feeds
 * property sets straight to IsItemDirty. The last test builds the filtering reader by hand to look
 * below the root, where the parent's state decides what is shown.
 */
#include "plugin/items/dirty_state_readers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugin/foundation/errors/testing/error_testing.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/session_constants.h"
#include "plugin/items/session_info.h"
#include "plugin/items/testing/fake_storages.h"

namespace AppBackup {
namespace {

using testing::AttributeRanksOf;
using testing::FakeItem;
using testing::FakeTreeStorage;
using testing::PropertiesAt;

// The bytes come from the real writer, so the tests hold no copy of the format. A default
// ArchiveSessionInfo is enough for an item to count as a session.
PropertyBytes InfoBytes() {
  PropertyMap map;
  WriteSessionInfoProperty(ArchiveSessionInfo(), map);
  return std::get<PropertyBytes>(map.at(kArchiveSessionInfoProperty));
}

enum Kind { kClean, kDirty, kIncomplete, kBadInfo, kSession };

FakeItem MakeItem(Kind kind) {
  const PropertyValue size = std::uint64_t{10};
  switch (kind) {
    case kClean:
      return {.name = u"item", .properties = {{0, {{kTotalSizeProperty, size}}}}};
    case kDirty:
      // Rank 0 is present but empty, which makes the item dirty for having neither a state nor a
      // size.
      return {.name = u"item", .properties = {{0, {}}}};
    case kIncomplete:
      // The size keeps this item clean, so only the incomplete session rule can hide it.
      return {.name = u"Session",
              .type = kSessionItemType,
              .properties = {{0, {{kTotalSizeProperty, size}}}}};
    case kBadInfo: {
      // The property stays present but its bytes are resized to 30, so the item is not incomplete,
      // yet its information cannot be read. The table expects it shown under every mask, without
      // the session wrapper.
      PropertyBytes truncated = InfoBytes();
      truncated.resize(30);
      return {.name = u"Session",
              .type = kSessionItemType,
              .properties = {
                  {0, {{kTotalSizeProperty, size}, {kArchiveSessionInfoProperty, truncated}}}}};
    }
    case kSession:
      return {.name = u"Session",
              .type = kSessionItemType,
              .properties = {
                  {0, {{kTotalSizeProperty, size}, {kArchiveSessionInfoProperty, InfoBytes()}}}}};
  }
  return {};
}

enum Shown { kHidden, kShown, kWrapped };  // wrapped: with the session wrapper

// What a root child is shown as; the clean sibling after it must always be enumerated.
TEST(CommonRootItemReader, VisibilityTable) {
  // A value outside the tested masks 0 to 3 is needed because 0 is a case of its own.
  constexpr int absent = -1;
  // Five kinds times five masks. A dirty item with mask 2 is hidden, since 2 & 1 is 0; with mask 3
  // it shows, since 3 & 1 is 1.
  const struct {
    Kind kind;
    int mask;  // -1: absent
    Shown shown;
  } cases[] = {
      {kClean, absent, kShown},   {kClean, 0, kShown},           {kClean, 1, kShown},
      {kClean, 2, kShown},        {kClean, 3, kShown},           {kDirty, absent, kShown},
      {kDirty, 0, kHidden},       {kDirty, 1, kShown},           {kDirty, 2, kHidden},
      {kDirty, 3, kShown},        {kIncomplete, absent, kShown}, {kIncomplete, 0, kHidden},
      {kIncomplete, 1, kHidden},  {kIncomplete, 2, kShown},      {kIncomplete, 3, kShown},
      {kBadInfo, absent, kShown}, {kBadInfo, 0, kShown},         {kBadInfo, 1, kShown},
      {kBadInfo, 2, kShown},      {kBadInfo, 3, kShown},         {kSession, absent, kWrapped},
      {kSession, 0, kWrapped},    {kSession, 1, kWrapped},       {kSession, 2, kWrapped},
      {kSession, 3, kWrapped},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " mask " << c.mask);
    RootReaderSettings settings;
    settings.ArchiveVersion = 8;
    // For the absent case the optional stays empty; Emplace(0) would test a present mask with no
    // bits set.
    if (c.mask != absent) settings.ReaderMask.Emplace(static_cast<std::uint32_t>(c.mask));
    const bool unmasked = c.mask == absent;
    FakeItem child = MakeItem(c.kind);
    // Copied now because child is moved into the tree below, while the lookup still needs its
    // name.
    const std::u16string name = child.name;
    FakeTreeStorage tree(
        {.name = u"root",
         .children = {
             std::move(child),
             {.name = u"z", .properties = {{0, {{kTotalSizeProperty, std::uint64_t{1}}}}}}}});
    CommonRootItemReader root(tree.OpenReader(), settings);

    ItemReaderPtr found;
    // A code of 0 means nothing was thrown. For kBadInfo this shows that the read error stays
    // inside WrapRootChild.
    ASSERT_EQ(error_testing::ThrownCode([&] { found = root.FindChild({name, 0, 0}); }), 0u);
    std::vector<ItemReaderPtr> listed;
    ASSERT_EQ(error_testing::ThrownCode([&] {
                for (auto children = root.GetChildren(); children->IsValid();
                     children->MoveNext()) {
                  listed.push_back(children->GetValue());
                }
              }),
              0u);
    if (c.shown == kHidden) {
      EXPECT_EQ(found, nullptr);
      // The one item left is the sibling "z", so the enumeration stepped over the hidden child
      // instead of ending there.
      ASSERT_EQ(listed.size(), 1u);
      continue;
    }
    ASSERT_NE(found, nullptr);
    ASSERT_EQ(listed.size(), 2u);
    const PropertyMap properties = PropertiesAt(*found, 0);
    // MakeItem never stores a session id, so its presence shows that the session wrapper was
    // applied.
    EXPECT_EQ(properties.contains(kSessionIdProperty), c.shown == kWrapped);
    EXPECT_EQ(PropertiesAt(*listed[0], 0).contains(kSessionIdProperty), c.shown == kWrapped);
    if (unmasked) {
      // Holds for kDirty too: without a mask the always-clean wrapper reports false whatever is
      // stored.
      EXPECT_EQ(properties.at(kItemDirtyStateProperty), PropertyValue(false));
    }
  }
}

TEST(IsItemDirty, Table) {
  // The last row has a size, but at rank 5 instead of the item's own rank, so it must not count.
  const struct {
    const char* name;
    std::map<std::uint32_t, PropertyMap> properties;
    bool dirty;
  } cases[] = {
      {"state false without size", {{0, {{kItemDirtyStateProperty, false}}}}, false},
      {"state true with size",
       {{0, {{kItemDirtyStateProperty, true}, {kTotalSizeProperty, std::uint64_t{1}}}}},
       true},
      {"size alone", {{0, {{kTotalSizeProperty, std::uint64_t{1}}}}}, false},
      {"neither", {{0, {}}}, true},
      {"no attributes at its rank", {{5, {{kTotalSizeProperty, std::uint64_t{1}}}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTreeStorage tree({.name = u"root", .properties = c.properties});
    EXPECT_EQ(IsItemDirty(tree.OpenReader()), c.dirty);
  }
}

TEST(DirtyChildrenFilteringItemReader, DirtyDescendantsShowOnlyUnderDirtyItems) {
  const PropertyMap clean{{kTotalSizeProperty, std::uint64_t{1}}};
  FakeTreeStorage tree({.name = u"root",
                        .properties = {{0, clean}},
                        .children = {{.name = u"dirty",
                                      .properties = {{0, {}}},
                                      .children = {{.name = u"c", .properties = {{0, clean}}},
                                                   {.name = u"d", .properties = {{0, {}}}}}},
                                     {.name = u"clean",
                                      .properties = {{0, clean}},
                                      .children = {{.name = u"d", .properties = {{0, {}}}}}}}});
  // A dirty root child shows under mask 1 only, so look below it through the filter directly.
  DirtyChildrenFilteringItemReader root(tree.OpenReader(), false);
  // The filter was told its item is clean, so the dirty child is hidden even though it has a clean
  // child of its own.
  EXPECT_EQ(root.FindChild({u"dirty", 0, 0}), nullptr);
  const ItemReaderPtr clean_item = root.FindChild({u"clean", 0, 0});
  ASSERT_NE(clean_item, nullptr);
  EXPECT_EQ(clean_item->FindChild({u"d", 0, 0}), nullptr);
  // Listing must agree with the lookup above: the only child is dirty, so the enumerator starts
  // out at its end.
  EXPECT_FALSE(clean_item->GetChildren()->IsValid());
  // The item is clean by size alone and stores no state, which is the case that gets the mark.
  EXPECT_EQ(PropertiesAt(*clean_item, 0).at(kItemRecoveredProperty), PropertyValue(true));

  // The constructor takes the flag as given and does not check it against the item, so true has to
  // match the stored state here.
  DirtyChildrenFilteringItemReader dirty(tree.OpenReader()->FindChild({u"dirty", 0, 0}), true);
  EXPECT_NE(dirty.FindChild({u"d", 0, 0}), nullptr);
  const ItemReaderPtr recovered = dirty.FindChild({u"c", 0, 0});
  // The mark follows the item's own state, not its parent's: "c" is clean below a dirty item and
  // still gets it.
  EXPECT_EQ(PropertiesAt(*recovered, 0).at(kItemRecoveredProperty), PropertyValue(true));
  EXPECT_FALSE(PropertiesAt(*dirty.FindChild({u"d", 0, 0}), 0).contains(kItemRecoveredProperty));
  int count = 0;
  for (auto children = dirty.GetChildren(); children->IsValid(); children->MoveNext()) ++count;
  // Both "c" and "d" are listed, as a dirty parent hides nothing.
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace AppBackup
