// The archive2 storage's reader: every backup of the storage belongs to chain 1; the root reader
// and the archive version come from the storage's archive, opened through its accessor. A place
// without the archive (neither the data file nor its metadata) reads as an empty storage; every
// other opening error, a missing metadata stream beside its data file included, is raised.
// Checking and replication are refused with 0x15d0016. Shared; any thread.
#pragma once

#include <memory>

#include "plugin/foundation/threads/mutex.h"
#include "plugin/items/item_storage.h"
#include "plugin/storage/archive2/archive_accessor.h"

namespace AppBackup::Archive2 {

std::unique_ptr<ItemStorageReader> CreateArchive2ItemStorageReader(
    std::shared_ptr<ArchiveAccessor> accessor, std::shared_ptr<Mutex> storage_mutex);

}  // namespace AppBackup::Archive2
