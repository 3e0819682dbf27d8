// The archive2 storage's writer: each OpenRoot begins a backup in the storage's archive (made
// when the place has none), RemoveItems invalidates whole backups by their time, Save saves the
// archive when anything was written or removed, Close consolidates the metadata after a removal
// and lets go of the accessor. Shared with the storage; its flags only ever go from clear to set.
// Stored items a caller holds (readers, the link finder's cache) must be released before Save:
// the save lets go of the engine that reads them.
#pragma once

#include <memory>

#include "plugin/foundation/threads/mutex.h"
#include "plugin/items/item_storage.h"
#include "plugin/storage/archive2/archive_accessor.h"

namespace AppBackup::Archive2 {

// "ExpandReferences" of the root properties as a flag; false when absent or without a map.
bool GetExpandReferencesFlag(const PropertyMap* properties);

std::unique_ptr<ItemStorageWriter> CreateArchive2ItemStorageWriter(
    std::shared_ptr<ArchiveAccessor> accessor, std::shared_ptr<Mutex> storage_mutex);

}  // namespace AppBackup::Archive2
