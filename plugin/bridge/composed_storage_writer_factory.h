// `CreateComposedStorageWriterFactory`: the write session's storage writer factory over the
// storage writers and flags that the bridge collected by storage name (names compare exactly,
// code unit by code unit). `CreateEmptyStorageWriterFactory` knows no storage.
//
// Opening a root or asking a storage's flags fails with 0x1650009 "Failed to open the data store
// '{0}'." naming the storage, with the cause (an unknown name, or the storage's own error); its
// text goes on with the cause's words: those of damage to a database when the chain tells of one
// (0x4000d), else the cause's own, with the words of a file error beneath that add to them. The
// maps are fixed at creation, so any thread may call. Write speeds reach every storage writer.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "plugin/bridge/write_session.h"
#include "plugin/items/item_storage.h"
#include "plugin/items/link_resolver.h"
#include "plugin/items/storage_candidate.h"

namespace AppBackup {

inline constexpr std::uint32_t kDataStoreOpenFailedErrorCode = 0x1650009;

std::unique_ptr<StorageWriterFactory> CreateComposedStorageWriterFactory(
    const std::map<std::u16string, std::shared_ptr<ItemStorageWriter>>& writers,
    const std::map<std::u16string, StorageProperties>& properties,
    std::shared_ptr<LinkResolver> resolver);

std::unique_ptr<StorageWriterFactory> CreateEmptyStorageWriterFactory(
    std::shared_ptr<LinkResolver> resolver);

}  // namespace AppBackup
