#include "plugin/storage/ranked/internal/hierarchical_item_reader.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/threads/spin_lock.h"
#include "plugin/items/caching_readers.h"
#include "plugin/items/container_enumerators.h"
#include "plugin/items/link_resolver.h"
#include "plugin/items/storage_object_names.h"
#include "plugin/storage/chains/child_reader_enumerators.h"
#include "plugin/storage/chains/stream_over_positional_reader.h"
#include "plugin/storage/ranked/internal/blob_files.h"
#include "plugin/streams/random_access_stubs.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x8E27B4D1C05F3A96;

using RankList = std::vector<std::uint32_t>;
using ReaderVector = Detail::DataEnumeratorOverStlContainer<std::vector<ItemReaderPtr>>;
// Over the lock that lies beside the reader (see MakeHierarchicalReader).
using RankListGenerator = ThreadSafeValueGenerator<LazyValueGenerator<RankList>, SpinLock*>;

// What the readers of one bunch share, held once by all of them rather than copied into each.
struct BunchContext {
  std::shared_ptr<RankMapping> children_ranks;
  std::shared_ptr<ItemReadingDatabases> databases;
  std::shared_ptr<PositionalReader> blob_reader;
  std::shared_ptr<LinkResolver> resolver;
  Core::Optional<std::uint32_t> archive_version;
};

class SqliteHierarchicalItemReader;
using ParentReader = std::shared_ptr<const SqliteHierarchicalItemReader>;

ItemReaderPtr MakeHierarchicalReader(const ItemKey& key, std::uint32_t rank, ItemUid uid,
                                     std::shared_ptr<RankMapping> attribute_ranks,
                                     std::shared_ptr<const BunchContext> bunch,
                                     std::shared_ptr<ItemReadingDatabase> own,
                                     std::optional<ChildItemLists> lists, ParentReader parent);

class SqliteHierarchicalItemReader final : public ItemReader {
 public:
  SqliteHierarchicalItemReader(const ItemKey& key, std::uint32_t rank, ItemUid uid,
                               std::shared_ptr<RankMapping> attribute_ranks,
                               std::shared_ptr<const BunchContext> bunch,
                               std::shared_ptr<ItemReadingDatabase> own,
                               std::optional<ChildItemLists> lists, ParentReader parent,
                               SpinLock* lock)
      : key_(key),
        rank_(rank),
        uid_(std::move(uid)),
        attribute_ranks_(std::move(attribute_ranks)),
        bunch_(std::move(bunch)),
        own_(std::move(own)),
        parent_(std::move(parent)),
        listed_(lists.has_value()),
        may_refer_(!lists || lists->has_references),
        listed_child_ranks_(lists ? std::move(lists->children_ranks) : RankList()),
        child_ranks_(lock,
                     // The generator dies with this reader; `this` alone keeps the function
                     // within std::function's own storage.
                     std::make_unique<LazyValueGenerator<RankList>>([this] {
                       return listed_ ? std::move(listed_child_ranks_)
                                      : own_->ReadChildrenRanks(key_.item_id);
                     })) {}

  void GetAttributeRanks(std::vector<std::uint32_t>& ranks) const override {
    ranks = own_->ReadAttributeRanks(key_.item_id);
  }

  void GetBlobInfos(std::vector<BlockInfo>& infos) const override {
    infos = own_->ReadBlobInfos(key_.item_id);
  }

  // A session item takes rank 0 from the writer database; an item below takes it from rank
  // database 1. The query names the rank asked, not the database's.
  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override {
    const std::uint32_t database_rank = attribute_ranks_->GetValue(rank);
    holder = bunch_->databases->GetValue(database_rank)
                 ->ReadAttributes(key_.item_id, key_.database_rank, rank, bunch_->archive_version,
                                  *bunch_->resolver->GetPropertyNameEncoder());
  }

  // Nothing is read before the caller reads the stream.
  std::unique_ptr<InputStream> ReadBlob(std::uint8_t tag) const override {
    const BlobLocation location = own_->ReadItemBlobInfo(key_.item_id, tag);
    auto stream =
        CreateStreamOverPositionalReader(bunch_->blob_reader, GetRankBlobName(location.rank),
                                         ByteRange{location.position, location.size}, uid_.name);
    return std::make_unique<RandomAccessInputStreamStub>(
        PointerVariant<InputStream>::Owned(std::move(stream)));
  }

  // The first child rank that has the child wins; references are asked only after all of them.
  ItemReaderPtr FindChild(const ItemUid& uid) const override {
    for (const std::uint32_t child_rank : GetChildRanks()) {
      std::shared_ptr<ItemReadingDatabase> database = bunch_->databases->GetValue(child_rank);
      auto record = database->FindChildItem(key_.item_id, key_.database_rank, uid);
      if (record) return MakeChild(std::move(*record), child_rank, std::move(database));
    }
    return own_->FindReferencedChild(key_.item_id, uid_.backup_time, uid, bunch_->resolver,
                                     MakeReferenceCheck());
  }

  // Direct children by child rank in list order, then the referenced items.
  std::unique_ptr<ItemReaderEnumerator> GetChildren() const override {
    std::unique_ptr<ItemReaderEnumerator> references =
        may_refer_ ? own_->GetReferencedChildren(key_.item_id, uid_.backup_time, bunch_->resolver,
                                                 MakeReferenceCheck())
                   : std::make_unique<ReaderVector>(std::vector<ItemReaderPtr>());
    std::vector<ItemReaderPtr> children;
    for (const std::uint32_t child_rank : GetChildRanks()) {
      const std::shared_ptr<ItemReadingDatabase> database = bunch_->databases->GetValue(child_rank);
      std::vector<ChildItemRecord> records =
          database->ReadChildItems(key_.item_id, key_.database_rank);
      children.reserve(children.size() + records.size());
      for (ChildItemRecord& record : records) {
        children.push_back(MakeChild(std::move(record), child_rank, database));
      }
    }
    // Most items have no children or refer to nothing: a lone source needs no joining, and
    // validity asks no database.
    if (children.empty()) return references;
    auto direct = std::make_unique<ReaderVector>(std::move(children));
    if (!references->IsValid()) return direct;
    return ConcatenateChildReaderEnumerators(std::move(direct), std::move(references));
  }

  std::uint32_t GetRank() const override { return rank_; }
  ItemUid GetUid() const override { return uid_; }

  // Set once by MakeHierarchicalReader, before the reader is handed out.
  void SetSelf(const ParentReader& self) { self_ = self; }

 private:
  // Names from the session item down to this item: where it really lies, whatever reference the
  // walk came through.
  std::vector<std::u16string> GetPathNames() const {
    std::vector<std::u16string> names;
    for (const SqliteHierarchicalItemReader* at = this; at != nullptr; at = at->parent_.get()) {
      names.push_back(at->uid_.name);
    }
    return {names.rbegin(), names.rend()};
  }

  // Refuses a reference back to itself, this item or one of its ancestors: a walk through it would
  // never end (a damaged or hostile storage). The check may outlive the call that made it.
  ReferenceCheck MakeReferenceCheck() const {
    return [self = self_.lock()](const ItemUid& target) {
      if (self != nullptr && LeadsBackToReferrer(target.name, self->GetPathNames())) {
        ThrowReferenceLoop(TARVO_ERROR_SITE(kSiteConstant), kItemReferenceNotResolvedErrorCode,
                           target.name);
      }
    };
  }

  RankList GetChildRanks() const {
    RankList ranks;
    child_ranks_.GetValue(ranks);
    return ranks;
  }

  // `database` is the child rank's, which holds the child's row.
  ItemReaderPtr MakeChild(ChildItemRecord&& record, std::uint32_t child_rank,
                          std::shared_ptr<ItemReadingDatabase> database) const {
    return MakeHierarchicalReader(ItemKey{record.item_id, child_rank}, record.rank,
                                  std::move(record.uid), bunch_->children_ranks, bunch_,
                                  std::move(database), std::move(record.lists), self_.lock());
  }

  const ItemKey key_;
  const std::uint32_t rank_;
  const ItemUid uid_;
  const std::shared_ptr<RankMapping> attribute_ranks_;
  const std::shared_ptr<const BunchContext> bunch_;
  const std::shared_ptr<ItemReadingDatabase> own_;
  // The reader that listed or found this one; null for a session item. Parents never hold their
  // children, so the chain holds no cycle.
  const ParentReader parent_;
  std::weak_ptr<const SqliteHierarchicalItemReader> self_;
  // What the parent's listing read of this item; without it, the item's database is asked.
  const bool listed_;
  const bool may_refer_;
  mutable RankList listed_child_ranks_;  // moved into the generator on its one run
  mutable RankListGenerator child_ranks_;
};

// The reader and the lock it shares with its caching reader, in one block: a walk makes one of
// each per item.
struct LockedReader {
  template <class... Args>
  explicit LockedReader(Args&&... args) : reader(std::forward<Args>(args)..., &lock) {}
  SpinLock lock;  // declared first: the reader's generator uses it until the reader is gone
  SqliteHierarchicalItemReader reader;
};

// The reader inside the caching reader that shares its lock.
ItemReaderPtr MakeHierarchicalReader(const ItemKey& key, std::uint32_t rank, ItemUid uid,
                                     std::shared_ptr<RankMapping> attribute_ranks,
                                     std::shared_ptr<const BunchContext> bunch,
                                     std::shared_ptr<ItemReadingDatabase> own,
                                     std::optional<ChildItemLists> lists, ParentReader parent) {
  auto both = std::make_shared<LockedReader>(key, rank, std::move(uid), std::move(attribute_ranks),
                                             std::move(bunch), std::move(own), std::move(lists),
                                             std::move(parent));
  std::shared_ptr<SpinLock> lock(both, &both->lock);
  SqliteHierarchicalItemReader* const inner = &both->reader;
  inner->SetSelf(ParentReader(both, inner));
  ItemReaderPtr reader(std::move(both), inner);
  return CreateCachingItemReader(std::move(reader), std::move(lock));
}

}  // namespace

ItemReaderPtr CreateSqliteHierarchicalItemReader(
    const ItemKey& key, std::uint32_t rank, const ItemUid& uid,
    std::shared_ptr<RankMapping> attribute_ranks, std::shared_ptr<ItemReadingDatabases> databases,
    std::shared_ptr<PositionalReader> blob_reader, std::shared_ptr<LinkResolver> resolver,
    const Core::Optional<std::uint32_t>& archive_version) {
  // Stateless: one mapping serves every reader's children.
  static const auto children_ranks = std::make_shared<RegularItemRankMapping>();
  std::shared_ptr<ItemReadingDatabase> own = databases->GetValue(key.database_rank);
  return MakeHierarchicalReader(key, rank, uid, std::move(attribute_ranks),
                                std::make_shared<const BunchContext>(BunchContext{
                                    children_ranks, std::move(databases), std::move(blob_reader),
                                    std::move(resolver), archive_version}),
                                std::move(own), std::nullopt, nullptr);
}

}  // namespace AppBackup
