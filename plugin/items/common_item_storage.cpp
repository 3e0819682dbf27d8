/*
 * Wraps a storage's reader and writer for one session. The factory turns the session's options
 * into masks and an optional backup id and gives them to the wrappers. On the reading side the
 * archive version is checked before a root is handed out. On the writing side `OpenRoot` adds the
 * desired archive version and remembers the resolver, and `Save` uses that resolver to look for
 * dirty sessions and remove them before the storage saves. The writer works with the unwrapped
 * reader of the same storage.
 */
#include "plugin/items/common_item_storage.h"

#include <set>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/items/archive_session_options.h"
#include "plugin/items/dirty_state_readers.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/link_resolver.h"
#include "plugin/items/session_item_wrappers.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x2E94B7C15A036D8F;

// The marker bit is cleared first so that it does not disturb the comparison: 0x80000004 counts as
// mode 4. With an archive version other than 1 the mode does not matter.
bool PresetsBackupId(std::uint32_t open_mode, std::uint32_t archive_version) {
  const std::uint32_t mode = open_mode & ~kOpenModeMarkerBit;
  return archive_version == 1 && (mode == 1 || mode == 3 || mode == 4);
}

// The storage's archive version (none counts as 0); 0x15e0022 when the session's is older.
std::uint32_t CheckArchiveVersion(ItemStorageReader& storage,
                                  const std::shared_ptr<LinkResolver>& resolver,
                                  std::uint32_t session_version) {
  const Core::Optional<std::uint32_t> reported = storage.GetArchiveVersion(resolver);
  const std::uint32_t storage_version = reported.HasValue() ? reported.Get() : 0;
  // Equal versions pass: a session of version 8 reads a storage of version 8 but not 9. A storage
  // that reports no version counts as 0 and passes for any session.
  if (session_version < storage_version) {
    const std::u16string text =
        FormatMessageWithNumber(GetMessageText(kMsgArchiveVersionNotSupported), storage_version);
    throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant),
                               kArchiveVersionNotSupportedErrorCode, text.c_str());
  }
  return storage_version;
}

}  // namespace

StorageCandidate CreateCommonItemStorage(const StorageCandidate& candidate,
                                         const Common::Guid& session_id, std::uint32_t open_mode,
                                         const ArchiveSessionOptions& options,
                                         std::shared_ptr<BackupsAccessor> backups) {
  const bool honours_dirty_state = candidate.Properties.HonoursDirtyState != 0;
  StorageCandidate result = candidate;
  if (candidate.Reader != nullptr) {
    // An empty mask and a mask of 0 differ: empty means that the storage does not honour the dirty
    // state and nothing is filtered, while 0 is a real mask that shows no dirty items.
    Core::Optional<std::uint32_t> mask;
    if (honours_dirty_state) {
      mask = options.ReaderOptions.HasValue() ? options.ReaderOptions.Get().DirtyStateMask
                                              : StorageReaderOptions().DirtyStateMask;
    }
    result.Reader = std::make_shared<CommonItemStorageReader>(
        candidate.Reader, mask, options.ArchiveVersion, options.ClientArchiveVersion);
  }
  if (candidate.Writer != nullptr) {
    // For the writer 0 simply switches the removal in `Save` off, so no optional is needed here.
    std::uint32_t saving_mask = 0;
    if (honours_dirty_state) {
      saving_mask = options.WriterOptions.HasValue() ? options.WriterOptions.Get().DirtyStateMask
                                                     : StorageWriterOptions().DirtyStateMask;
    }
    Core::Optional<Common::Guid> preset;
    if (PresetsBackupId(open_mode, options.ArchiveVersion)) preset = session_id;
    // Gets `candidate.Reader`, not the wrapped `result.Reader`: the wrapper may hide the very
    // items that `Save` has to find. It is null when the candidate has no reader, and the writer
    // then skips both the version lookup and the removal.
    result.Writer = std::make_shared<CommonItemStorageWriter>(
        candidate.Writer, std::move(backups), candidate.Reader, session_id, preset, saving_mask,
        options.ClientArchiveVersion);
  }
  return result;
}

CommonItemStorageReader::CommonItemStorageReader(std::shared_ptr<ItemStorageReader> storage,
                                                 Core::Optional<std::uint32_t> reader_mask,
                                                 std::uint32_t archive_version,
                                                 std::uint32_t client_archive_version)
    : ItemStorageReaderDelegate(storage),
      storage_(std::move(storage)),
      reader_mask_(std::move(reader_mask)),
      archive_version_(archive_version),
      client_archive_version_(client_archive_version) {}

std::unique_ptr<ItemReader> CommonItemStorageReader::OpenRootReader(
    std::shared_ptr<LinkResolver> resolver) {
  std::shared_ptr<ItemReader> root = storage_->OpenRootReader(resolver);
  // Comes before the version check, so a storage without a root gives null even when its version
  // is too new.
  if (root == nullptr) return nullptr;
  const std::uint32_t storage_version = CheckArchiveVersion(*storage_, resolver, archive_version_);
  return std::make_unique<CommonRootItemReader>(
      std::move(root),
      RootReaderSettings{reader_mask_, archive_version_, client_archive_version_, storage_version});
}

CommonItemStorageWriter::CommonItemStorageWriter(std::shared_ptr<ItemStorageWriter> storage,
                                                 std::shared_ptr<BackupsAccessor> backups,
                                                 std::shared_ptr<ItemStorageReader> storage_reader,
                                                 const Common::Guid& session_id,
                                                 Core::Optional<Common::Guid> preset_backup_id,
                                                 std::uint32_t saving_mask,
                                                 std::uint32_t client_archive_version)
    : ItemStorageWriterDelegate(std::move(storage)),
      backups_(std::move(backups)),
      storage_reader_(std::move(storage_reader)),
      session_id_(session_id),
      preset_backup_id_(std::move(preset_backup_id)),
      saving_mask_(saving_mask),
      client_archive_version_(client_archive_version) {}

std::unique_ptr<ItemWriter> CommonItemStorageWriter::OpenRoot(
    PropertyMapHolder root_properties, std::shared_ptr<LinkResolver> resolver) {
  // Kept for `Save`, which has no resolver of its own but must open the root again to look for
  // dirty sessions.
  resolver_ = resolver;
  opened_ = true;
  Core::Optional<std::uint32_t> root_version;
  // A version set by the caller wins: the storage is not asked, and `root_version` stays empty for
  // the root writer too. With a storage of version 7, an empty map gets 7, while a map that
  // already says 3 keeps 3.
  const bool desired =
      root_properties != nullptr && root_properties->contains(kDesiredArchiveVersionProperty);
  if (storage_reader_ != nullptr && !desired) {
    root_version = storage_reader_->GetArchiveVersion(resolver);
    if (root_version.HasValue()) {
      // The caller's map stays as it was; the storage gets the extended copy.
      root_properties = root_properties == nullptr
                            ? std::make_shared<PropertyMap>()
                            : std::make_shared<PropertyMap>(*root_properties);
      (*root_properties)[kDesiredArchiveVersionProperty] = std::uint64_t{root_version.Get()};
    }
  }
  std::unique_ptr<ItemWriter> root =
      ItemStorageWriterDelegate::OpenRoot(std::move(root_properties), std::move(resolver));
  return std::make_unique<CommonRootItemWriter>(
      std::move(root), SessionWriteIdentity{session_id_, backups_, preset_backup_id_},
      client_archive_version_, root_version);
}

void CommonItemStorageWriter::Save() {
  // Without an opened root there is no removal. An exception from it leaves this method before
  // anything is released or saved.
  if (saving_mask_ != 0 && storage_reader_ != nullptr && opened_) TryRemoveDirtySessions();
  // The removal needs the resolver and the reader, so they are released only after it, and before
  // the storage saves. With the reader gone, a second call removes nothing and only passes the
  // save on.
  resolver_.reset();
  storage_reader_.reset();
  backups_.reset();
  ItemStorageWriterDelegate::Save();
}

void CommonItemStorageWriter::TryRemoveDirtySessions() {
  std::shared_ptr<ItemReader> root = storage_reader_->OpenRootReader(resolver_);
  if (root == nullptr) return;
  // Collects backup times, which serve as version numbers in the chain queries. As a set it holds
  // a time shared by several children once.
  std::set<std::uint64_t> versions;
  for (auto children = root->GetChildren(); children->IsValid(); children->MoveNext()) {
    const ItemReaderPtr child = children->GetValue();
    // Each mask bit enables its own test, and a child matching either one is selected. With both
    // bits set, a dirty item of time 10 and an incomplete session of time 20 give {10, 20}.
    if (((saving_mask_ & kShowDirtyItems) != 0 && IsItemDirty(child)) ||
        ((saving_mask_ & kShowIncompleteSessions) != 0 && IsIncompleteSession(child))) {
      versions.insert(static_cast<std::uint64_t>(child->GetUid().backup_time));
    }
  }
  // With nothing selected the storage is spared both chain queries and the removal call.
  if (versions.empty()) return;
  // The versions lead to their chains and the chains back to versions. What is removed is the
  // result of this second step, not the collected set itself.
  const ChainMap chains =
      storage_reader_->GetVersionsOfChains(storage_reader_->GetChainsOfVersions(versions));
  // The resolver may be null, as `OpenRoot` accepts one; the storage then gets a null encoder.
  ItemStorageWriterDelegate::RemoveItems(
      chains, resolver_ != nullptr ? resolver_->GetPropertyNameEncoder() : nullptr);
}

}  // namespace AppBackup
