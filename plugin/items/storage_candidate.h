// What a storage factory yields for each storage it finds in (or creates for) an archive place:
// the storage's name, reader and writer, and the flags the session reads. The factories are
// built with the session; only their contract is here, for the item layer to wrap candidates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin/items/archive_session_options.h"
#include "plugin/items/item_storage.h"

namespace AppBackup {

class ArchivePlace;

// Eight one-byte flags.
struct StorageProperties {
  std::uint8_t DeferWhileBlobsOpen = 0;
  std::uint8_t HonoursDirtyState = 0;  // the storage keeps the dirty-state options
  std::uint8_t Reserved2 = 0;
  std::uint8_t Reserved3 = 0;
  std::uint8_t Reserved4 = 0;
  std::uint8_t Reserved5 = 0;
  std::uint8_t CanCheckItems = 0;
  std::uint8_t CanReplicateItems = 0;
  friend bool operator==(const StorageProperties&, const StorageProperties&) = default;
};
static_assert(sizeof(StorageProperties) == 8, "eight flag bytes");

struct StorageCandidate {
  std::u16string Name;
  std::shared_ptr<ItemStorageReader> Reader;  // may be empty
  std::shared_ptr<ItemStorageWriter> Writer;  // may be empty
  StorageProperties Properties;
};

class StorageFactory {
 public:
  // The place's storages in the factory's order, with distinct names.
  virtual std::vector<StorageCandidate> CreateStorages(std::shared_ptr<ArchivePlace> place,
                                                       const std::u16string& archive_name,
                                                       std::uint32_t open_mode,
                                                       const ArchiveSessionOptions& options) = 0;
  virtual ~StorageFactory() = default;
};

}  // namespace AppBackup
