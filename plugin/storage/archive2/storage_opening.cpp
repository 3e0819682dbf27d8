/*
 * Builds one storage candidate from a place, a mode and the session options. The key settings come
 * first: they are moved into the accessor, and a refused password has to throw before an accessor
 * exists. The accessor and the mutex are then shared by the reader and the writer, so both work on
 * the same archive under the same lock.
 */
#include "plugin/storage/archive2/storage_opening.h"

#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/items/caching_readers.h"
#include "plugin/storage/archive2/archive_accessor.h"
#include "plugin/storage/archive2/storage_reader.h"
#include "plugin/storage/archive2/storage_writer.h"

namespace AppBackup::Archive2 {
namespace {

constexpr std::uint64_t kSiteConstant = 0x5A0F3C8E61D4B927;

// Gives at most one protector. Reading with session password "a" and access password "b" yields
// "a" with algorithm 1; modifying with the same options ignores "a" and yields "b" with the access
// options' algorithm. With neither source the list stays empty and the algorithm stays 1.
Crypto::KeyProtectionSettings MakeProtection(bool modifying, const ArchiveSessionOptions& options) {
  Crypto::KeyProtectionSettings protection;
  protection.algorithm = 1;
  if (!modifying && options.Password.HasValue() && !options.Password.Get().empty()) {
    protection.protectors.push_back({{}, options.Password.Get()});
    return protection;
  }
  if (options.StorageAccess.HasValue() && options.StorageAccess.Get().Encryption.Enabled) {
    const EncryptionSetting& encryption = options.StorageAccess.Get().Encryption;
    // An empty password would protect the storage's key with nothing anyone has to know.
    if (modifying && encryption.Password.empty()) {
      throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kArchivePasswordRequiredErrorCode,
                                 GetMessageText(kMsgProtectedArchivePasswordRequired));
    }
    protection.protectors.push_back({{}, encryption.Password});
    protection.algorithm = encryption.Algorithm;
  }
  return protection;
}

}  // namespace

StorageCandidate OpenArchive2Storage(const std::u16string& storage_name,
                                     const std::shared_ptr<ArchivePlace>& place,
                                     std::uint32_t open_mode,
                                     const ArchiveSessionOptions& options) {
  // A mode with nothing set but bit 31 still counts as reading, so it gets no writer and may use
  // the session password.
  const bool modifying = (open_mode & kOpenModeMask) != 0;
  Crypto::KeyProtectionSettings protection = MakeProtection(modifying, options);
  auto storage_mutex = std::make_shared<Mutex>();
  std::shared_ptr<ArchiveAccessor> accessor = CreateArchivePlaceBasedAccessor(
      storage_mutex, storage_name, place, open_mode, std::move(protection));
  StorageCandidate candidate;
  candidate.Name = u"Archive2";
  candidate.Reader = CreateCachingItemStorageReader(
      std::shared_ptr<ItemStorageReader>(CreateArchive2ItemStorageReader(accessor, storage_mutex)));
  if (modifying) candidate.Writer = CreateArchive2ItemStorageWriter(accessor, storage_mutex);
  // Low word 0x101, high word 0x100.
  candidate.Properties.DeferWhileBlobsOpen = 1;
  candidate.Properties.HonoursDirtyState = 1;
  candidate.Properties.Reserved5 = 1;
  return candidate;
}

}  // namespace AppBackup::Archive2
