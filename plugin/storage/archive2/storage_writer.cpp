/*
 * Begins, removes and saves backups in one archive, which is reached through an accessor held
 * until Close. OpenRoot and RemoveItems each set a flag once their work has succeeded, and the
 * later calls go by these flags: Save acts when either is set, Close consolidates only after a
 * removal. Removal gathers the wanted backup times into one set and then walks the top-level items
 * under the storage lock. Close comes last, as it drops the accessor the other calls work through.
 */
#include "plugin/storage/archive2/storage_writer.h"

#include <atomic>
#include <set>
#include <utility>

#include "plugin/archive/archive_item.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/storage/archive2/internal/storage_lock.h"
#include "plugin/storage/archive2/item_reader.h"
#include "plugin/storage/archive2/item_writer.h"
#include "plugin/storage/archive2/root_reader.h"
#include "plugin/values/property_value_conversions.h"

namespace AppBackup::Archive2 {
namespace {

constexpr std::uint64_t kSiteConstant = 0x71C5A0E93B2F468D;

// The backups of `versions` among the archive's top-level items. Items the readers leave out as
// partially broken go with their backup too: only the consolidation can drop them, and a broken
// item kept past its backup's removal would hold its data for good.
void InvalidateSlices(std::shared_ptr<ArchiveApi::Archive> archive,
                      const std::set<std::int64_t>& versions,
                      std::shared_ptr<PropertyNameEncoder> encoder,
                      const std::shared_ptr<Mutex>& storage_mutex) {
  // Held to the end of the function, so that the headers are read and the items invalidated under
  // one hold of the mutex.
  StorageLock lock(storage_mutex.get());
  // Registers the archive's property names in the session's encoder.
  std::unique_ptr<ItemReader> root =
      CreateArchive2RootReaderForEncoder(archive, std::move(encoder), storage_mutex);
  std::unique_ptr<ArchiveApi::ItemEnumerator> children = archive->EnumSubitems();
  while (std::unique_ptr<ArchiveApi::Item> child = children->Next()) {
    // Tested before the header is read, so an item invalidated earlier cannot fail the walk.
    if (child->IsItemInvalidated()) continue;
    std::int64_t backup_time = 0;
    try {
      backup_time = ReadArchive2ItemHeader(*child).uid.backup_time;
    } catch (const Common::Error&) {
      // A broken item whose header is gone belongs to no backup we can name.
      if (child->IsItemPartiallyBroken()) continue;
      // An unreadable header on an item not reported as broken ends the removal. Items met before
      // it are already invalidated, but items_removed_ is not set by this call.
      throw;
    }
    // With versions {100, 200}, an item of time 200 is invalidated and one of time 300 stays.
    if (versions.count(backup_time) != 0) child->InvalidateItem();
  }
}

// Looks through the whole error chain, so a missing file counts even when wrapped in other errors,
// unless the missing metadata code is in the chain too.
bool HoldsOnlyMissingFile(const Common::Error& error) {
  return ErrorChainHasCode(error, kFileNotFoundErrorCode) &&
         !ErrorChainHasCode(error, kMetadataStreamMissingErrorCode);
}

class Archive2ItemStorageWriter final : public ItemStorageWriter {
 public:
  Archive2ItemStorageWriter(std::shared_ptr<ArchiveAccessor> accessor,
                            std::shared_ptr<Mutex> storage_mutex)
      : storage_mutex_(std::move(storage_mutex)), accessor_(std::move(accessor)) {}

  Core::Optional<std::uint64_t> SetCoordinator(std::shared_ptr<ItemStorageCoordinator>) override {
    return Core::Optional<std::uint64_t>();
  }

  std::unique_ptr<ItemWriter> OpenRoot(PropertyMapHolder root_properties,
                                       std::shared_ptr<LinkResolver> resolver) override {
    TARVO_CHECK(kSiteConstant, accessor_);
    // With false, a place that has no archive gets one; RemoveItems passes true and takes the
    // missing file error as its answer.
    std::shared_ptr<ArchiveApi::Archive> archive = accessor_->GetArchive(false);
    TARVO_CHECK(kSiteConstant, archive);
    const bool expand = GetExpandReferencesFlag(root_properties.get());
    std::unique_ptr<ItemWriter> root =
        CreateArchive2RootItemWriter(archive, std::move(resolver), expand, storage_mutex_);
    // Set only after the root writer exists, so a failed open does not make Save write.
    root_opened_.exchange(true);
    return root;
  }

  void SetWriteSpeed(std::uint32_t) override {}
  void SetWriteSpeedPercent(std::uint32_t) override {}

  void RemoveItems(const ChainMap& chains, std::shared_ptr<PropertyNameEncoder> encoder) override {
    TARVO_CHECK(kSiteConstant, accessor_);
    std::set<std::int64_t> versions;
    // The chain keys play no part: {A: {100, 200}, B: {200}} becomes {100, 200}. The cast matches
    // the signed backup_time of the item headers.
    for (const auto& [chain, chain_versions] : chains) {
      for (const std::uint64_t version : chain_versions) {
        versions.insert(static_cast<std::int64_t>(version));
      }
    }
    std::shared_ptr<ArchiveApi::Archive> archive;
    try {
      archive = accessor_->GetArchive(true);
    } catch (const Common::Error& error) {
      // No archive yet: nothing to remove. A data file without its metadata is not that case.
      if (HoldsOnlyMissingFile(error)) return;
      throw;
    }
    if (archive == nullptr) return;
    InvalidateSlices(std::move(archive), versions, std::move(encoder), storage_mutex_);
    // Set even when no item matched, because InvalidateSlices does not report what it found; Save
    // and Close then do their full work.
    items_removed_.exchange(true);
  }

  void Save() override {
    if (!root_opened_ && !items_removed_) return;
    TARVO_CHECK(kSiteConstant, accessor_);
    accessor_->Save();
  }

  bool Close(std::uint8_t) override {
    // Consolidation needs the accessor, so it comes before the reset; if it throws, the accessor
    // is kept.
    if (items_removed_) {
      TARVO_CHECK(kSiteConstant, accessor_);
      accessor_->ConsolidateMetadata();
    }
    accessor_.reset();
    // Tells whether a root was opened; a session that only removed backups gets false.
    return root_opened_;
  }

  void DeleteArchive() override {
    TARVO_CHECK(kSiteConstant, accessor_);
    accessor_->DeleteArchive();
  }

  void SetBottleneckUpdater(std::shared_ptr<Backup::BottleneckUpdater>) override {}

 private:
  const std::shared_ptr<Mutex> storage_mutex_;
  std::shared_ptr<ArchiveAccessor> accessor_;
  // Neither flag is cleared by Save, so a second Save saves the archive again.
  std::atomic<bool> root_opened_ = false;
  std::atomic<bool> items_removed_ = false;
};

}  // namespace

bool GetExpandReferencesFlag(const PropertyMap* properties) {
  if (properties == nullptr) return false;
  const auto found = properties->find("ExpandReferences");
  if (found == properties->end()) return false;
  // Starts false so that the result is defined even where the conversion stores nothing.
  bool expand = false;
  ExtractPropertyValue(found->second, expand);
  return expand;
}

std::unique_ptr<ItemStorageWriter> CreateArchive2ItemStorageWriter(
    std::shared_ptr<ArchiveAccessor> accessor, std::shared_ptr<Mutex> storage_mutex) {
  return std::make_unique<Archive2ItemStorageWriter>(std::move(accessor), std::move(storage_mutex));
}

}  // namespace AppBackup::Archive2
