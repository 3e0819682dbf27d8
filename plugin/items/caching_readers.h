// Caches in front of an item storage reader and its item readers: what a storage computes for an
// item (attribute ranks, blob infos, properties per rank, rank, uid) and the storage's archive
// version are computed once per caching object and then served from memory, from any thread.
//
// Failures of attribute ranks, blob infos, rank and uid are kept and raised again; failures of
// `ReadProperties` and `GetArchiveVersion` are not, the next call asks again. Callers always get
// copies, so their changes never reach the cache. A reader's lock is held while the wrapped
// reader computes a cached value, never while it reads blobs, finds or enumerates children.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/foundation/threads/spin_lock.h"
#include "plugin/items/item_delegates.h"

namespace AppBackup {

// Caches the archive version (whatever the resolver of later calls) and hands out a root reader
// whose whole tree is cached.
std::shared_ptr<ItemStorageReader> CreateCachingItemStorageReader(
    std::shared_ptr<ItemStorageReader> storage);

// Caches one item's values under `lock`, which the creator may share with the wrapped reader.
std::shared_ptr<ItemReader> CreateCachingItemReader(ItemReaderPtr reader,
                                                    std::shared_ptr<SpinLock> lock);

}  // namespace AppBackup
