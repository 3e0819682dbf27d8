// `CreateStandardStorageFactory`: which item storages a session opens in an archive place. An
// ordinary place gets [SqliteRanked, Incremental], both always listed (a kind without a usable
// storage has neither reader nor writer); the Archive3 flag, a negative mode or a cloud place get
// the single candidate of the Archive3 or Archive2 opener. `OpenIncrementalStorage` opens the
// read-only Incremental storage on its last intact chain.
//
// The factory has no state; openers' errors pass through and no partial list is returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "plugin/items/archive_session_options.h"
#include "plugin/items/storage_candidate.h"

namespace AppBackup {

inline constexpr std::uint32_t kArchive3NotAvailableErrorCode = 0x15E0028;

// Opens a storage kind kept in an archive engine archive: archive name, place, mode, options.
using ArchiveStorageOpener =
    std::function<StorageCandidate(const std::u16string&, const std::shared_ptr<ArchivePlace>&,
                                   std::int32_t, const ArchiveSessionOptions&)>;

// The openers of the kinds that live outside this folder. The default Archive2 opener is
// `Archive2::OpenArchive2Storage`; the default Archive3 opener always raises 0x15E0028.
struct ArchiveStorageOpeners {
  ArchiveStorageOpener archive2;
  ArchiveStorageOpener archive3;
};
ArchiveStorageOpeners DefaultArchiveStorageOpeners();

std::unique_ptr<StorageFactory> CreateStandardStorageFactory(
    ArchiveStorageOpeners openers = DefaultArchiveStorageOpeners());

// The mode is not used: the Incremental storage is only ever read. A stored version newer than
// this code's is traced as a warning and gives a candidate without reader.
StorageCandidate OpenIncrementalStorage(const std::shared_ptr<ArchivePlace>& place,
                                        std::int32_t mode, const ArchiveSessionOptions& options);

}  // namespace AppBackup
