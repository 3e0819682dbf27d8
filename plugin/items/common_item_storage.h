// The wrapper the session puts around every storage it opens: the reader checks that the
// session can read the storage's archive version and hands out the common root reader (dirty
// items and incomplete sessions hidden by the reader mask, session items wrapped); the writer
// records the archive version a new backup shall have ("DesiredArchiveVersion"), puts the session
// identity into session items, and removes dirty sessions when the backup is saved.
//
// Errors: `OpenRootReader` raises 0x15e0022 "The archive of version {0} is not supported." for a
// storage newer than the session; errors of the wrapped storages pass through.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/foundation/errors/optional.h"
#include "plugin/foundation/text/guid.h"
#include "plugin/items/backups_accessor.h"
#include "plugin/items/item_delegates.h"
#include "plugin/items/storage_candidate.h"

namespace AppBackup {

inline constexpr std::uint32_t kArchiveVersionNotSupportedErrorCode = 0x15e0022;

// A copy of the candidate whose reader and writer, when present, are the common wrappers.
StorageCandidate CreateCommonItemStorage(const StorageCandidate& candidate,
                                         const Common::Guid& session_id, std::uint32_t open_mode,
                                         const ArchiveSessionOptions& options,
                                         std::shared_ptr<BackupsAccessor> backups);

class CommonItemStorageReader : public ItemStorageReaderDelegate {
 public:
  CommonItemStorageReader(std::shared_ptr<ItemStorageReader> storage,
                          Core::Optional<std::uint32_t> reader_mask, std::uint32_t archive_version,
                          std::uint32_t client_archive_version);
  std::unique_ptr<ItemReader> OpenRootReader(std::shared_ptr<LinkResolver> resolver) override;

 private:
  std::shared_ptr<ItemStorageReader> storage_;
  Core::Optional<std::uint32_t> reader_mask_;
  std::uint32_t archive_version_;
  std::uint32_t client_archive_version_;
};

class CommonItemStorageWriter : public ItemStorageWriterDelegate {
 public:
  CommonItemStorageWriter(std::shared_ptr<ItemStorageWriter> storage,
                          std::shared_ptr<BackupsAccessor> backups,
                          std::shared_ptr<ItemStorageReader> storage_reader,
                          const Common::Guid& session_id,
                          Core::Optional<Common::Guid> preset_backup_id, std::uint32_t saving_mask,
                          std::uint32_t client_archive_version);
  std::unique_ptr<ItemWriter> OpenRoot(PropertyMapHolder root_properties,
                                       std::shared_ptr<LinkResolver> resolver) override;
  // Removes the backups of dirty (mask bit 1) and incomplete (bit 2) sessions, then saves.
  void Save() override;

 private:
  void TryRemoveDirtySessions();

  std::shared_ptr<BackupsAccessor> backups_;
  std::shared_ptr<ItemStorageReader> storage_reader_;
  std::shared_ptr<LinkResolver> resolver_;
  bool opened_ = false;
  Common::Guid session_id_;
  Core::Optional<Common::Guid> preset_backup_id_;
  std::uint32_t saving_mask_;
  std::uint32_t client_archive_version_;
};

}  // namespace AppBackup
