// Hiding and marking unfinished items. A dirty item is one whose writing never completed; an
// incomplete session is a "Session" item whose session information was never written. The
// common storage's root reader shows root children by the reader mask (bit 1 shows dirty items,
// bit 2 incomplete sessions; an absent mask shows everything as clean), puts the session wrapper
// on session items and filters dirty descendants below clean items.
//
// A session item whose information cannot be read is shown without the session wrapper and
// traced as a warning, so that one damaged backup does not hide the others.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/foundation/errors/optional.h"
#include "plugin/items/item_delegates.h"

namespace AppBackup {

inline constexpr std::uint32_t kShowDirtyItems = 1;
inline constexpr std::uint32_t kShowIncompleteSessions = 2;

// No attributes at its own rank, "ItemDirtyState" true, or neither that nor "TotalSize".
bool IsItemDirty(const ItemReaderPtr& item);

// A "Session" item of the session type without session information.
bool IsIncompleteSession(const ItemReaderPtr& item);

// What the root reader knows to show its children.
struct RootReaderSettings {
  Core::Optional<std::uint32_t> ReaderMask;
  std::uint32_t ArchiveVersion = 0;
  std::uint32_t ClientArchiveVersion = 0;
  std::uint32_t StorageArchiveVersion = 0;  // 0 when the storage reports none
};

// Whether the mask shows the child; an absent mask shows every child.
bool IsShownRootChild(const ItemReaderPtr& child, const Core::Optional<std::uint32_t>& mask);

ItemReaderPtr WrapRootChild(const ItemReaderPtr& child, const RootReaderSettings& settings);

class CommonRootItemReader : public ItemReaderDelegate {
 public:
  CommonRootItemReader(ItemReaderPtr root, const RootReaderSettings& settings);
  ItemReaderPtr FindChild(const ItemUid& uid) const override;
  std::unique_ptr<ItemReaderEnumerator> GetChildren() const override;

 private:
  RootReaderSettings settings_;
};

// Hides dirty descendants of a clean item; below a dirty item they are shown.
class DirtyChildrenFilteringItemReader : public ItemReaderDelegate {
 public:
  DirtyChildrenFilteringItemReader(ItemReaderPtr item, bool dirty);
  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override;
  ItemReaderPtr FindChild(const ItemUid& uid) const override;
  std::unique_ptr<ItemReaderEnumerator> GetChildren() const override;

 private:
  bool dirty_;
};

// Reports every item of its subtree as clean ("ItemDirtyState" false).
class AlwaysCleanItemReader : public ItemReaderDelegate {
 public:
  using ItemReaderDelegate::ItemReaderDelegate;
  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override;
  ItemReaderPtr FindChild(const ItemUid& uid) const override;
  std::unique_ptr<ItemReaderEnumerator> GetChildren() const override;
};

}  // namespace AppBackup
