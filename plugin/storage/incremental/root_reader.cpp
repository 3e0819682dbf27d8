/*
 * Presents the backups of a storage as session items under one virtual root. The root reader looks
 * up or lists root items in the metadata, drops those whose chain is not actual, and builds a
 * session item for each of the rest. A context of shared pointers is made once and held by the
 * reader and its enumerations, so an enumeration can outlive the reader. A session item is built
 * from two bunches: one of the context's chain and one of the chain that covers its backup time.
 */
#include "plugin/storage/incremental/root_reader.h"

#include <utility>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/error_site.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/items/archiver_names.h"
#include "plugin/items/container_enumerators.h"
#include "plugin/items/filter_enumerator.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/null_item_reader.h"
#include "plugin/items/session_item_wrappers.h"
#include "plugin/items/transforming_enumerators.h"
#include "plugin/places/archive_place.h"
#include "plugin/storage/incremental/backup_meta.h"
#include "plugin/storage/incremental/bunch.h"
#include "plugin/storage/incremental/item_reader.h"
#include "plugin/storage/incremental/metadata.h"
#include "plugin/values/property_value_conversions.h"

namespace AppBackup::Incremental {
namespace {

constexpr std::uint64_t kSiteConstant = 0x1C7A94E3F20D685B;

// A backup's session item: its root item with the chain and, when the place's accessor can tell,
// the backup-meta properties in the session attribute.
class SessionItemReaderWrapper final : public SessionItemReaderCommonWrapper {
 public:
  // The base is built before the members, so bunch->GetId() still sees the pointer that bunch_
  // takes over afterwards. The id given to the base and the data size thus both come from the
  // bunch passed in.
  SessionItemReaderWrapper(ItemReaderPtr item, std::shared_ptr<Bunch> bunch,
                           const RootItemDescriptor& root, const ItemStorageReader& storage,
                           std::shared_ptr<BackupsAccessor> backups)
      : SessionItemReaderCommonWrapper(std::move(item), bunch->GetId(), storage),
        bunch_(std::move(bunch)),
        data_offset_(root.data_offset),
        data_size_(root.data_size),
        backups_(std::move(backups)) {}

  void AddStorageInfoProperties(const std::shared_ptr<ItemStorageInfo>& /*info*/,
                                PropertyMap& properties) const override {
    // An accessor that cannot give backup meta records, or none at all, is no error: dynamic_cast
    // yields null and the properties stay as they were.
    auto* source = dynamic_cast<BackupMetaSource*>(backups_.get());
    if (source == nullptr) return;
    PropertyMapHolder own;
    ReadProperties(GetRank(), own);
    Common::Guid session;
    ExtractPropertyValue(GetTreeProperty(*own, kSessionIdProperty), session);
    BackupMetaRecord meta = source->FindBackupMeta(session);
    // The record's own backup_size is replaced: with a meta_size of 20 and 50 bytes of data, 70 is
    // written.
    meta.backup_size = meta.meta_size + DataSize();
    WriteBackupMetaProperties(meta, properties);
  }

 private:
  // The stored size, or, when 0, what the chain's files hold from the data's start on; an offset
  // past their end leaves nothing rather than wrapping round to a huge size.
  std::uint64_t DataSize() const {
    // With a bunch of 1000 bytes and a stored size of 0, offset 400 gives 600 and offset 1200
    // gives 0. A negative offset becomes a huge unsigned number and gives 0 too.
    if (data_size_ != 0) return static_cast<std::uint64_t>(data_size_);
    const std::uint64_t total = bunch_->GetSize();
    const auto offset = static_cast<std::uint64_t>(data_offset_);
    return offset < total ? total - offset : 0;
  }

  const std::shared_ptr<Bunch> bunch_;
  const std::int64_t data_offset_;
  const std::int64_t data_size_;
  const std::shared_ptr<BackupsAccessor> backups_;
};

// What every session item of one root reader is made from; shared by the reader and the
// enumerations it hands out.
struct RootContext {
  std::shared_ptr<ArchivePlace> place;
  std::shared_ptr<const Metadata> metadata;
  std::shared_ptr<BunchCache> cache;
  Core::Optional<std::uint64_t> chain;
  std::shared_ptr<ExistenceRegistry> actual_chains;
  std::shared_ptr<LinkResolver> resolver;
  std::shared_ptr<const ItemStorageReader> storage;

  bool IsRootItemChainActual(const RootItemDescriptor& root) const {
    const ChainTimeRange range = GetBunchByTime(*metadata, root.item.backup_time);
    return actual_chains->GetValue(static_cast<std::uint64_t>(range.chain_id));
  }

  ItemReaderPtr CreateSessionItemReader(const RootItemDescriptor& root) const {
    std::shared_ptr<Bunch> own = cache->GetValue(chain.Get());
    const ChainTimeRange range = GetBunchByTime(*metadata, root.item.backup_time);
    std::shared_ptr<Bunch> children = cache->GetValue(static_cast<std::uint64_t>(range.chain_id));
    // `children` is copied here because the wrapper below takes it over to work out the data size;
    // `own` is not needed again and is moved.
    ItemReaderPtr item = CreateIncrementalItemReader(root, std::move(own), children, resolver);
    return std::make_shared<SessionItemReaderWrapper>(std::move(item), std::move(children), root,
                                                      *storage, place->GetBackupsAccessor());
  }
};

class IncrementalRootReader final : public ItemReaderDelegate {
 public:
  // Whatever is not overridden here goes to the null item reader, which is how the root comes to
  // have no data.
  explicit IncrementalRootReader(std::shared_ptr<const RootContext> context)
      : ItemReaderDelegate(ItemReaderPtr(CreateNullItemReader())), context_(std::move(context)) {}

  ItemReaderPtr FindChild(const ItemUid& uid) const override {
    const Core::Optional<RootItemDescriptor> root = context_->metadata->FindRootItem(uid);
    // The order matters: Get() needs a root, and the chain test may throw for one that no chain
    // covers. Both an unknown uid and a chain that is not actual give null.
    if (root.IsEmpty() || !context_->IsRootItemChainActual(root.Get())) return nullptr;
    return context_->CreateSessionItemReader(root.Get());
  }

  std::unique_ptr<ItemReaderEnumerator> GetChildren() const override {
    using Roots = std::vector<RootItemDescriptor>;
    auto is_actual = [context = context_](const RootItemDescriptor& root) {
      return context->IsRootItemChainActual(root);
    };
    auto make = [context = context_](const RootItemDescriptor& root) {
      return context->CreateSessionItemReader(root);
    };
    auto snapshot = std::make_unique<Detail::DataEnumeratorOverStlContainer<Roots>>(
        context_->metadata->GetRootItems());
    // Filtering comes before the transformation, so no bunch is fetched for a root that is left
    // out. Each stage owns the one below it, and the caller gets one object to keep.
    auto actual =
        std::make_unique<Detail::FilteringDataEnumerator<RootItemDescriptor, decltype(is_actual)>>(
            Detail::EnumeratorHolder<RootItemDescriptor>::Owned(std::move(snapshot)),
            std::move(is_actual));
    return std::make_unique<
        Detail::UnaryTransformingDataEnumerator<ItemReaderPtr, RootItemDescriptor, decltype(make)>>(
        Detail::EnumeratorHolder<RootItemDescriptor>::Owned(std::move(actual)), std::move(make));
  }

 private:
  const std::shared_ptr<const RootContext> context_;
};

}  // namespace

void WriteBackupMetaProperties(const BackupMetaRecord& meta, PropertyMap& properties) {
  properties[kBackupMetaOffsetProperty] = meta.meta_offset;
  properties[kBackupMetaSizeProperty] = meta.meta_size;
  properties[kBackupMetaVolumesProperty] = JoinVolumeNumbers(meta.volumes);
  properties[kBackupSizeProperty] = meta.backup_size;
}

// Callers use chain_id straight away, so a missing range must throw here and not come back as an
// empty value.
ChainTimeRange GetBunchByTime(const Metadata& metadata, std::int64_t time) {
  const Core::Optional<ChainTimeRange> range = metadata.FindChainOfVersion(time);
  if (range.IsEmpty()) {
    throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kItemNotInArchiveErrorCode,
                               GetMessageText(kMsgItemNotInBackupArchive));
  }
  return range.Get();
}

std::unique_ptr<ItemReader> CreateIncrementalRootReader(
    std::shared_ptr<ArchivePlace> place, std::shared_ptr<const Metadata> metadata,
    std::shared_ptr<BunchCache> cache, Core::Optional<std::uint64_t> chain,
    std::shared_ptr<ExistenceRegistry> actual_chains, std::shared_ptr<LinkResolver> resolver,
    std::shared_ptr<const ItemStorageReader> storage) {
  // The braces fill RootContext by position; a reordering of its fields must be repeated here.
  auto context = std::make_shared<const RootContext>(
      RootContext{std::move(place), std::move(metadata), std::move(cache), std::move(chain),
                  std::move(actual_chains), std::move(resolver), std::move(storage)});
  return std::make_unique<IncrementalRootReader>(std::move(context));
}

}  // namespace AppBackup::Incremental
