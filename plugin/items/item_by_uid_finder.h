// `ItemByUidFinder`: the readers of items passed on the way while links are resolved, kept by
// uid in two bounded caches so that later resolutions walk less of the tree: parents of resolved
// items (30, least recently used dropped) and the ancestors above them (100, least used dropped).
// Every operation runs under the finder's recursive mutex and asks no reader anything.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "plugin/file/paths/path_builder.h"
#include "plugin/foundation/threads/mutex.h"
#include "plugin/items/internal/item_reader_caches.h"
#include "plugin/items/item_reader.h"
#include "plugin/values/item_uid.h"

namespace AppBackup {

struct ReaderCacheEntry {
  ItemReaderPtr reader;  // may be empty
  ItemUid parent;        // empty name: directly under a storage root
};

class ItemByUidFinder {
 public:
  static constexpr std::uint32_t kAncestorCapacity = 100;
  static constexpr std::uint32_t kParentCapacity = 30;

  ItemByUidFinder();
  ~ItemByUidFinder();
  ItemByUidFinder(const ItemByUidFinder&) = delete;
  ItemByUidFinder& operator=(const ItemByUidFinder&) = delete;

  ItemReaderPtr FindCachedReader(const ItemUid& uid);
  ItemReaderPtr FindParentReader(const PathBuilder& path, std::int64_t backup_time);
  ItemReaderPtr FindAncestorReader(const PathBuilder& path, std::int64_t backup_time);
  void StoreParentReader(const PathBuilder& parent, const std::u16string& name,
                         std::int64_t backup_time, ItemReaderPtr reader);
  void StoreAncestorReader(const PathBuilder& parent, const std::u16string& name,
                           std::int64_t backup_time, ItemReaderPtr reader);
  void ClearItemReaderCache();

  // For tests: the caches in their order, front first.
  using AncestorCache = GenericCache<ItemUid, ReaderCacheEntry, LfuPolicy>;
  using ParentCache = GenericCache<ItemUid, ReaderCacheEntry, LruPolicy>;
  const AncestorCache& Ancestors() const { return ancestors_; }
  const ParentCache& Parents() const { return parents_; }

 private:
  void TouchAncestors(const ReaderCacheEntry& entry);

  Mutex mutex_;
  AncestorCache ancestors_{kAncestorCapacity};
  ParentCache parents_{kParentCapacity};
};

}  // namespace AppBackup
