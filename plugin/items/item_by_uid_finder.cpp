/*
 * Answers reader lookups from two caches whose entries link upward through the uid of their
 * parent. Several kinds of hit follow that chain and raise the use counts of the cached ancestors,
 * so those above wanted items stay longer in the least-used cache. Looking up a parent or an
 * ancestor also copies an entry found in the other cache, so both can hold the same reader. No
 * reader is opened here: entries come from the store calls and these copies, and a miss returns
 * null.
 */
#include "plugin/items/item_by_uid_finder.h"

#include <mutex>
#include <utility>

namespace AppBackup {
namespace {

ItemUid PathKey(const PathBuilder& path, std::int64_t backup_time) {
  return {path.GetPath(), 0, backup_time};
}

// The reader is the child's but the uid is its parent's: the entry kept under "a/b" names "a" as
// its parent.
ReaderCacheEntry ChildEntry(const PathBuilder& parent, std::int64_t backup_time,
                            ItemReaderPtr reader) {
  return {std::move(reader), PathKey(parent, backup_time)};
}

}  // namespace

ItemByUidFinder::ItemByUidFinder() = default;

ItemByUidFinder::~ItemByUidFinder() {
  parents_.Clear();
  ancestors_.Clear();
}

// Needs the mutex held. The entry itself gains no use; for a/b/c the walk touches a/b, then a. It
// stops at the first ancestor that is not cached, so with a/b gone, a is not touched either.
void ItemByUidFinder::TouchAncestors(const ReaderCacheEntry& entry) {
  ItemUid parent = entry.parent;
  while (!parent.name.empty()) {
    AncestorCache::Item* item = ancestors_.Find(parent);
    if (item == nullptr) return;
    ancestors_.Touch(*item);
    parent = item->value.parent;
  }
}

ItemReaderPtr ItemByUidFinder::FindCachedReader(const ItemUid& uid) {
  std::lock_guard guard(mutex_);
  if (ParentCache::Item* item = parents_.Find(uid)) {
    TouchAncestors(item->value);
    // An empty reader does not end the search; the ancestors may still hold one.
    if (item->value.reader != nullptr) return item->value.reader;
  }
  if (AncestorCache::Item* item = ancestors_.Find(uid)) {
    TouchAncestors(item->value);
    return item->value.reader;
  }
  return nullptr;
}

ItemReaderPtr ItemByUidFinder::FindParentReader(const PathBuilder& path, std::int64_t backup_time) {
  std::lock_guard guard(mutex_);
  const ItemUid key = PathKey(path, backup_time);
  if (ParentCache::Item* item = parents_.Find(key)) {
    // Renews this entry's place among the parents, which `FindCachedReader` leaves alone.
    parents_.Touch(*item);
    if (item->value.reader != nullptr) return item->value.reader;
  }
  if (AncestorCache::Item* item = ancestors_.Find(key)) {
    TouchAncestors(item->value);
    const ReaderCacheEntry entry = item->value;
    parents_.Put(key, entry);
    return entry.reader;
  }
  return nullptr;
}

ItemReaderPtr ItemByUidFinder::FindAncestorReader(const PathBuilder& path,
                                                  std::int64_t backup_time) {
  std::lock_guard guard(mutex_);
  const ItemUid key = PathKey(path, backup_time);
  if (ParentCache::Item* item = parents_.Find(key)) {
    TouchAncestors(item->value);
    // The ancestors above have gained their use before `Put` picks a victim from a full cache,
    // which makes them less likely to be dropped.
    const ReaderCacheEntry entry = item->value;
    ancestors_.Put(key, entry, 1);
    if (entry.reader != nullptr) return entry.reader;
  }
  if (AncestorCache::Item* item = ancestors_.Find(key)) {
    ancestors_.Touch(*item);
    return item->value.reader;
  }
  return nullptr;
}

void ItemByUidFinder::StoreParentReader(const PathBuilder& parent, const std::u16string& name,
                                        std::int64_t backup_time, ItemReaderPtr reader) {
  const ItemUid key = PathKey(*parent.AddChild(name), backup_time);
  std::lock_guard guard(mutex_);
  parents_.Put(key, ChildEntry(parent, backup_time, std::move(reader)));
}

void ItemByUidFinder::StoreAncestorReader(const PathBuilder& parent, const std::u16string& name,
                                          std::int64_t backup_time, ItemReaderPtr reader) {
  const ItemUid key = PathKey(*parent.AddChild(name), backup_time);
  std::lock_guard guard(mutex_);
  ancestors_.Put(key, ChildEntry(parent, backup_time, std::move(reader)), 1);
}

void ItemByUidFinder::ClearItemReaderCache() {
  // One lock spans both clears, so no lookup finds one cache emptied and the other still filled.
  std::lock_guard guard(mutex_);
  parents_.Clear();
  ancestors_.Clear();
}

}  // namespace AppBackup
