/*
 * Presents the items of an archive2 archive as item readers with children, properties and blobs.
 * GetChildren and FindChild both end in MakeChildReader, which follows a reference item to its
 * target and otherwise wraps the engine's item. Readers share one Archive2Reader state with the
 * storage mutex, the link resolver and the property name encoder; engine calls are made under that
 * mutex, which is let go while a reference is resolved. Children take the backup time of their
 * parent, so shared data looks like part of the backup it is reached through. ReadProperties also
 * settles whether an item is a directory, which later child listings rely on.
 */
#include "plugin/storage/archive2/item_reader.h"

#include <algorithm>
#include <new>
#include <optional>
#include <set>
#include <utility>

#include "plugin/archive/archive_item.h"
#include "plugin/file/model/file_error_codes.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/operations/checked_operations.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/text/message_format.h"
#include "plugin/items/empty_enumerator.h"
#include "plugin/items/guarded_enumerators.h"
#include "plugin/items/item_properties.h"
#include "plugin/items/null_item_reader.h"
#include "plugin/serialize/flat_deserializer.h"
#include "plugin/serialize/property_records.h"
#include "plugin/storage/archive2/attribute_layout.h"
#include "plugin/storage/archive2/attribute_streams.h"
#include "plugin/storage/archive2/internal/storage_lock.h"
#include "plugin/streams/stream_over_file.h"
#include "plugin/streams/thread_safe_streams.h"

namespace AppBackup::Archive2 {
namespace {

constexpr std::uint64_t kSiteConstant = 0x93A05C7E1D28B46F;
// The one failure of a property pass that ReadProperties tolerates, and just for the item's own
// rank.
constexpr std::uint32_t kDictionaryKeyErrorCode = 0x15d000b;
// The most readers an enumerator makes ahead in one go; a larger batch takes the mutex less often
// but keeps more items open.
constexpr std::size_t kChildBatch = 32;
// Counted for each thread: sixteen nested resolutions may run, and the seventeenth throws.
constexpr int kMaxReferenceDepth = 16;

[[noreturn]] void ThrowInvalidData(const Common::LineTag& site) {
  throw InitErrorWithMessage(site, kInvalidDataErrorCode, GetMessageText(kMsgSerializeInvalidData));
}

[[noreturn]] void ThrowInvalidEnumerator(const Common::LineTag& site) {
  throw InitErrorWithMessage(site, Detail::kInvalidEnumeratorErrorCode,
                             GetMessageText(kMsgInvalidEnumerator));
}

// Null when the item has no root linked item, so callers handle an unlinked item like a child that
// was not found.
std::unique_ptr<ArchiveApi::Item> RootLinkedSubitem(ArchiveApi::Item& item, std::uint64_t id) {
  std::unique_ptr<ArchiveApi::Item> root = ArchiveApi::GetRootLinkedItemOf(item);
  return root == nullptr ? nullptr : root->FindSubitem(id);
}

// Entry a before b: by backup time when both have one and they differ, else by name.
bool PrecedesInChildOrder(const ChildEntry& a, const ChildEntry& b) {
  // A time of zero on either side leaves the name to decide, so a key without a time is equal to
  // an entry of that name. With both times set, 1000 comes before 2000 whatever the names are.
  if (a.uid.backup_time != 0 && b.uid.backup_time != 0 && a.uid.backup_time != b.uid.backup_time) {
    return a.uid.backup_time < b.uid.backup_time;
  }
  return a.uid.name < b.uid.name;
}

// By name, and within a name the newest first, so that removing repeated names afterwards keeps
// the newest.
bool PrecedesInNameOrder(const ChildEntry& a, const ChildEntry& b) {
  if (a.uid.name != b.uid.name) return a.uid.name < b.uid.name;
  return a.uid.backup_time > b.uid.backup_time;
}

// The reference a 0xC0 attribute records, resolved; empty for an item that is no reference.
ItemReaderPtr Resolve(const Archive2Reader& state, ArchiveApi::Item& item, std::int64_t time,
                      StorageLock& lock) {
  std::unique_ptr<AttributeCursor> cursor = EnumAttributes(item, kResident);
  // Most callers pass ordinary items, which leave here before anything is read from a record.
  if (!FindAttributeByTag(*cursor, kReferenceKind)) return nullptr;
  std::u16string path;
  {
    AttributeStreamWrapper record(*cursor);
    FlatDeserializer reader(record, kFlatConvertStrings);
    reader.ReadString(1, path);
  }
  if (state.links == nullptr) ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "Links");
  // A reference item has a header of its own, which gives the expected type; the name to look for
  // is the full path from the record.
  const ItemHeader header = ReadArchive2ItemHeader(item);
  const ItemUid key{path, header.uid.item_type, time};
  // A reference that leads back to itself (or round a loop of references) would recurse until
  // the stack runs out: past a depth no real chain reaches it counts as unresolved.
  thread_local int depth = 0;
  if (depth >= kMaxReferenceDepth) {
    const std::u16string text =
        FormatWithArgument(GetMessageText(kMsgItemReferenceNotResolved), path);
    throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kItemReferenceNotResolvedErrorCode,
                               text.c_str());
  }
  // Raised after the check, so the throw above leaves the count as it was; Leave lowers it again
  // on return and on an exception alike.
  ++depth;
  struct Leave {
    ~Leave() { --depth; }
  } leave;
  // The resolver searches a root that can contain readers of this same archive, and those take the
  // storage mutex themselves. The lock is back in place when this function is left, also by an
  // exception, so callers can go on using the engine.
  StorageUnlock unlock(lock);
  return state.links->Resolve(key, time);
}

// One property's parts as they arrive: the record's bytes and each part's size.
struct PartedValue {
  std::vector<std::uint8_t> data;
  // Ordered by part index, which lets IsWhole find a gap in one walk.
  std::map<std::uint32_t, std::uint32_t> part_sizes;
  // Parts 0..n without a gap, all but the last of full size: anything else is a value cut short.
  bool IsWhole() const {
    // With a full size of N, {0: N, 1: 5} is whole, {0: N, 2: 5} has a gap and {0: 5, 1: 5} has a
    // short part before the last. A lost last part passes here and is left for the deserializer,
    // which then runs out of bytes.
    std::uint32_t expected = 0;
    for (const auto& [part, size] : part_sizes) {
      if (part != expected++) return false;
      if (part + 1 != part_sizes.size() && size != kMaxPropertySize) return false;
    }
    return !part_sizes.empty();
  }
};

// Puts a part at its index times the full size, so parts may arrive in any order. If part 1 comes
// first, the data grows past part 0's place; part 0 must then have the full size, because a
// shorter one would leave a hole inside the value.
void ReadPart(AttributeCursor& cursor, std::uint32_t id, PartedValue& value) {
  const std::uint32_t size = CheckedNumericCast(TARVO_ERROR_SITE(kSiteConstant), cursor.Size());
  const std::size_t offset = std::size_t{PartIndexOf(id)} * kMaxPropertySize;
  const std::size_t end = offset + size;
  if (end > value.data.size()) {
    value.data.resize(end);
  } else if (size != kMaxPropertySize) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant),
                         "(newPartEnd > data.size()) || (newPartSize == GetMaxPropertySize())");
  }
  AttributeStreamWrapper stream(cursor);
  CheckedRead(TARVO_ERROR_SITE(kSiteConstant), stream, value.data.data() + offset, size);
  // Noted after the read succeeded, so a part that could not be read is not counted by IsWhole.
  value.part_sizes[PartIndexOf(id)] = size;
}

void TraceSkipped(int32_t level, const Common::Error& error) {
  if (error.HasError()) TraceErrorToHost(level, error);
}

}  // namespace

// Takes the rank from the id of the header attribute and the name, type and time from its record.
// An item without a header throws invalid data. The caller holds the storage lock.
ItemHeader ReadArchive2ItemHeader(ArchiveApi::Item& item) {
  std::unique_ptr<AttributeCursor> cursor = EnumAttributes(item, kResident);
  if (!FindAttributeByTag(*cursor, kItemHeaderKind))
    ThrowInvalidData(TARVO_ERROR_SITE(kSiteConstant));
  ItemHeader header;
  header.rank = AttributeRank(cursor->GetId());
  AttributeStreamWrapper record(*cursor);
  FlatDeserializer reader(record, kFlatConvertStrings);
  ReadItemUid(reader, header.uid);
  return header;
}

// The cursor must already stand on a map attribute; the record's properties are read into the map
// the caller passes.
void ReadPropertyMapAttribute(AttributeCursor& cursor, PropertyMap& map) {
  AttributeStreamWrapper record(cursor);
  FlatDeserializer reader(record, kFlatConvertStrings);
  ReadPropertyMap(reader, map);
}

// Called with the lock held. A reference gives the target's reader, possibly from another storage.
// Otherwise the header comes from the caller's table entry, which already has the right time, or
// is read from the item.
ItemReaderPtr MakeChildReader(const std::shared_ptr<Archive2Reader>& state,
                              std::unique_ptr<ArchiveApi::Item> item,
                              const PathBuilder& parent_path, std::int64_t parent_time,
                              std::uint32_t depth, StorageLock& lock, const ChildEntry* entry) {
  if (ItemReaderPtr referenced = Resolve(*state, *item, parent_time, lock)) return referenced;
  ItemHeader header;
  if (entry != nullptr) {
    header = {entry->uid, entry->rank};
  } else {
    header = ReadArchive2ItemHeader(*item);
    // Under a parent of backup 2000, a file stored in backup 1000 reports 2000. A parent time of
    // zero means the root, whose children keep their own times.
    if (parent_time != 0) header.uid.backup_time = parent_time;
  }
  return std::make_shared<Archive2ItemReader>(std::move(item), std::move(header), state,
                                              parent_path, depth);
}

namespace {

// Walks the sub-items lazily in stored order, unlike the sorted child table. Readers are made in
// batches under the lock, and callers then take them from the buffer without touching the engine.
class Archive2ItemReaderEnumerator final : public DataEnumerator<ItemReaderPtr> {
 public:
  Archive2ItemReaderEnumerator(std::unique_ptr<ArchiveApi::ItemEnumerator> subitems,
                               std::shared_ptr<Archive2Reader> state,
                               std::shared_ptr<PathBuilder> path, std::int64_t parent_time,
                               std::uint32_t depth)
      : subitems_(std::move(subitems)),
        state_(std::move(state)),
        path_(std::move(path)),
        parent_time_(parent_time),
        depth_(depth) {}

  ~Archive2ItemReaderEnumerator() override {
    // The engine's enumerator must go under the lock. Buffered readers are destroyed after this
    // body, when the lock is free again, and each takes it for itself.
    StorageLock lock(state_->storage_mutex.get());
    subitems_.reset();
  }

  bool IsValid() const override {
    // Checking validity is what loads the next batch, so this const call can read the archive and
    // can throw.
    if (buffer_.empty() && subitems_ != nullptr) Fill();
    return !buffer_.empty();
  }
  ItemReaderPtr GetValue() const override {
    if (!IsValid()) ThrowInvalidEnumerator(TARVO_ERROR_SITE(kSiteConstant));
    return buffer_.front();
  }
  void MoveNext() override {
    if (!IsValid()) ThrowInvalidEnumerator(TARVO_ERROR_SITE(kSiteConstant));
    buffer_.pop_front();
  }

 private:
  void Fill() const {
    StorageLock lock(state_->storage_mutex.get());
    while (buffer_.size() < kChildBatch) {
      std::unique_ptr<ArchiveApi::Item> item = subitems_->Next();
      if (item == nullptr) {
        // Dropping the enumerator marks the end: IsValid then stops calling Fill once the buffer
        // is empty.
        subitems_.reset();
        return;
      }
      // Damaged items are passed over, here and in the child table, so one of them does not hide
      // its neighbours.
      if (item->IsItemPartiallyBroken()) continue;
      // Resolving a reference lets go of the lock for a while and throws if the target is not
      // found. Readers buffered before that remain usable.
      buffer_.push_back(
          MakeChildReader(state_, std::move(item), *path_, parent_time_, depth_, lock));
    }
  }

  mutable std::unique_ptr<ArchiveApi::ItemEnumerator> subitems_;
  std::shared_ptr<Archive2Reader> state_;
  std::shared_ptr<PathBuilder> path_;
  std::int64_t parent_time_;
  std::uint32_t depth_;
  // Mutable, like the enumerator above, because the const methods IsValid and GetValue fill it on
  // demand.
  mutable std::deque<ItemReaderPtr> buffer_;
};

}  // namespace

// Delegates to a null reader, which answers for whatever a derived reader does not override.
Archive2ItemReaderBase::Archive2ItemReaderBase(std::shared_ptr<ArchiveApi::Item> item,
                                               std::shared_ptr<Archive2Reader> state,
                                               std::shared_ptr<PathBuilder> path,
                                               std::uint32_t depth)
    : ItemReaderDelegate(PointerVariant<ItemReader>::Owned(CreateNullItemReader())),
      item_(std::move(item)),
      state_(std::move(state)),
      path_(std::move(path)),
      depth_(depth) {}

Archive2ItemReaderBase::~Archive2ItemReaderBase() {
  // Letting go of an item is an engine call as well, so it happens under the lock and not in the
  // member destruction that follows.
  StorageLock lock(StorageMutex());
  item_.reset();
}

std::unique_ptr<ArchiveApi::ItemEnumerator> Archive2ItemReaderBase::EnumerateSubitems() const {
  return item_->EnumSubitems();
}

std::unique_ptr<ItemReaderEnumerator> Archive2ItemReaderBase::GetChildren() const {
  StorageLock lock(StorageMutex());
  std::unique_ptr<ArchiveApi::ItemEnumerator> subitems = EnumerateSubitems();
  // No enumerator means the item is known not to be a directory; callers get an empty listing and
  // never a null pointer.
  if (subitems == nullptr) return std::make_unique<Detail::EmptyDataEnumerator<ItemReaderPtr>>();
  auto children = std::make_unique<Archive2ItemReaderEnumerator>(std::move(subitems), state_, path_,
                                                                 GetItemBackupTime(), depth_ + 1);
  // The inner enumerator locks for the engine but does not guard its own buffer, so the wrapper
  // makes it usable from several threads.
  return std::make_unique<Detail::ThreadSafeDataEnumerator<ItemReaderPtr>>(
      Detail::EnumeratorHolder<ItemReaderPtr>::Owned(std::move(children)));
}

// Fills children_ for FindChild, with the storage lock held by the caller. It reads headers alone,
// so a reference that leads nowhere does not spoil look-ups of other names.
void Archive2ItemReaderBase::LoadChildTable() const {
  try {
    std::unique_ptr<ArchiveApi::ItemEnumerator> subitems = EnumerateSubitems();
    const std::int64_t time = GetItemBackupTime();
    while (subitems != nullptr) {
      std::unique_ptr<ArchiveApi::Item> item = subitems->Next();
      if (item == nullptr) break;
      if (item->IsItemPartiallyBroken()) continue;
      ItemHeader header = ReadArchive2ItemHeader(*item);
      // The engine's id is kept in place of the item, so the table holds no items open and
      // FindChild can open the one it needs.
      children_.push_back({std::move(header.uid), header.rank, item->GetId()});
    }
    if (time != 0) {
      // Below the root every child is of the top-level item's backup: the newest of a name wins.
      std::stable_sort(children_.begin(), children_.end(), PrecedesInNameOrder);
      // Entries for "x" from 2000 and 1000 stand next to each other in that order, and the first,
      // from 2000, survives.
      children_.erase(std::unique(children_.begin(), children_.end(),
                                  [](const ChildEntry& a, const ChildEntry& b) {
                                    return a.uid.name == b.uid.name;
                                  }),
                      children_.end());
      // With one time for all entries, the order by name is also the order of
      // PrecedesInChildOrder, which the binary search in FindChild needs.
      for (ChildEntry& entry : children_) entry.uid.backup_time = time;
    } else {
      // At the root, names may repeat with different times, so nothing is removed and time leads
      // the order.
      std::stable_sort(children_.begin(), children_.end(), PrecedesInChildOrder);
    }
  } catch (...) {
    // A partial, unsorted table would answer look-ups wrongly for the reader's whole life.
    children_.clear();
    throw;
  }
}

ItemReaderPtr Archive2ItemReaderBase::FindChild(const ItemUid& uid) const {
  StorageLock lock(StorageMutex());
  // An empty table counts as not loaded, so an item without children is enumerated again on each
  // look-up.
  if (children_.empty()) LoadChildTable();
  // The search needs no engine, and a table that has entries is not loaded again here.
  lock.Unlock();

  // The comparison looks at name and time, so rank and item id can stay zero, and the type in the
  // uid plays no part.
  const ChildEntry key{uid, 0, 0};
  const ChildEntry* match = nullptr;
  if (uid.backup_time == 0 && GetItemBackupTime() == 0) {
    // The root's table is in backup time order, which a name alone cannot search: take the
    // newest child of that name.
    for (const ChildEntry& entry : children_) {
      if (entry.uid.name == uid.name &&
          (match == nullptr || entry.uid.backup_time > match->uid.backup_time)) {
        match = &entry;
      }
    }
  } else {
    const auto found =
        std::lower_bound(children_.begin(), children_.end(), key, PrecedesInChildOrder);
    // The bound gives the first entry not before the key; if the key is not before it either, they
    // are equal. Below a top-level item of backup 2000, a key with time 1000 is before every entry
    // and finds nothing.
    if (found != children_.end() && !PrecedesInChildOrder(key, *found)) match = &*found;
  }
  if (match == nullptr) return nullptr;

  lock.Lock();
  std::unique_ptr<ArchiveApi::Item> item = item_->FindSubitem(match->item_id);
  // Items below a linked directory are the sub-items of the item its links lead to.
  if (item == nullptr && depth_ > 1 && state_->links != nullptr) {
    // The table was filled from the root linked item in that case, so its ids are unknown to the
    // linking item itself.
    item = RootLinkedSubitem(*item_, match->item_id);
  }
  if (item == nullptr) return nullptr;
  // Passing the entry saves reading the header again and keeps the time set in the table.
  return MakeChildReader(state_, std::move(item), *path_, GetItemBackupTime(), depth_ + 1, lock,
                         match);
}

// The path is built from the header's name before the header is moved, since the base class is
// initialized first.
Archive2ItemReader::Archive2ItemReader(std::shared_ptr<ArchiveApi::Item> item, ItemHeader header,
                                       std::shared_ptr<Archive2Reader> state,
                                       const PathBuilder& parent_path, std::uint32_t depth)
    : Archive2ItemReaderBase(std::move(item), std::move(state),
                             parent_path.AddChild(header.uid.name), depth),
      header_(std::move(header)) {}

std::unique_ptr<ArchiveApi::ItemEnumerator> Archive2ItemReader::EnumerateSubitems() const {
  // Until the own-rank properties have been read the state is unknown and sub-items are listed
  // anyway; after that a plain file returns null without asking the engine.
  if (!directory_state_unknown_ && !is_directory_) return nullptr;
  // Top-level items, at depth 1, always list their own sub-items; deeper ones may be links whose
  // children are stored under the root linked item.
  if (depth_ != 1 && state_->links != nullptr) {
    if (std::unique_ptr<ArchiveApi::Item> root = ArchiveApi::GetRootLinkedItemOf(*item_)) {
      return root->EnumSubitems();
    }
  }
  return item_->EnumSubitems();
}

void Archive2ItemReader::GetAttributeRanks(std::vector<std::uint32_t>& ranks) const {
  StorageLock lock(StorageMutex());
  // The set removes repeats and sorts: property attributes of ranks 2, 0 and 2 give 0, 2. Headers
  // and references do not count as a rank with properties.
  std::set<std::uint32_t> found;
  std::unique_ptr<AttributeCursor> cursor = EnumAttributes(*item_, kResident);
  while (cursor->MoveNext()) {
    const std::uint32_t id = cursor->GetId();
    const std::uint8_t kind = AttributeKind(id);
    if (kind == kPropertyMapKind || kind == kWholePropertyKind || kind == kPropertyPartKind) {
      found.insert(AttributeRank(id));
    }
  }
  ranks.assign(found.begin(), found.end());
}

void Archive2ItemReader::GetBlobInfos(std::vector<BlockInfo>& infos) const {
  StorageLock lock(StorageMutex());
  std::unique_ptr<AttributeCursor> cursor = EnumAttributes(*item_, kNonresident);
  while (cursor->MoveNext()) {
    const std::uint32_t id = cursor->GetId();
    // Appends to the caller's list without clearing it, while GetAttributeRanks replaces the
    // content of its own.
    infos.push_back({AttributeKind(id), AttributeRank(id)});
  }
}

// Finds the blob's attribute and turns its cursor into a stream. A tag the item lacks throws
// invalid data and does not give an empty stream.
std::unique_ptr<InputStream> Archive2ItemReader::ReadBlob(std::uint8_t tag) const {
  StorageLock lock(StorageMutex());
  std::unique_ptr<AttributeCursor> cursor = EnumAttributes(*item_, kNonresident);
  if (!FindAttributeByTag(*cursor, tag)) ThrowInvalidData(TARVO_ERROR_SITE(kSiteConstant));
  auto file = std::make_unique<AttributeStreamWrapper>(std::move(cursor));
  // Reads happen after this method's lock is gone, so the stream gets the storage mutex to take
  // for itself.
  return CreateThreadSafeRandomAccessInputStream(
      CreateInputStreamOverRiFile(PointerVariant<ri_file>::Owned(std::move(file))),
      state_->storage_mutex);
}

// Adds one rank's properties to the caller's map, creating it if null. The first pass, under the
// lock, reads single values and collects the parts of long ones; these are then assembled without
// the lock, as their bytes are already in memory. Failures are held back until the end, so the map
// has what could be read even when this throws.
void Archive2ItemReader::ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const {
  if (holder == nullptr) holder = std::make_shared<PropertyMap>();
  PropertyMap& map = *holder;
  const bool own_rank = rank == header_.rank;
  // Keyed by name id, since parts of different properties may arrive mixed.
  std::map<std::uint16_t, PartedValue> parted;
  Common::Error kept;
  bool cut = false;
  {
    StorageLock lock(StorageMutex());
    try {
      std::unique_ptr<AttributeCursor> cursor = EnumAttributes(*item_, kResident);
      while (cursor->MoveNext()) {
        const std::uint32_t id = cursor->GetId();
        if (AttributeRank(id) != rank) continue;
        const std::uint8_t kind = AttributeKind(id);
        if (kind == kWholePropertyKind && PartIndexOf(id) == 0) {
          // Outside the inner try, so a name that cannot be looked up ends the pass and does not
          // count as one value cut short.
          const std::string name = state_->encoder->GetPropertyName(PropertyNameIdOf(id));
          PropertyValueType value;
          try {
            AttributeStreamWrapper record(*cursor);
            FlatDeserializer reader(record, kFlatReadUntagged);
            Read(reader, value);
          } catch (const Common::Error& error) {
            if (!ErrorChainHasCode(error, kFileEndReached)) throw;
            // A value cut short is left out; the item then reads dirty.
            TraceSkipped(1, error);
            cut = true;
            continue;
          }
          // Stored once the value is read completely, so a failed read never puts half a value in
          // the map.
          map[name] = std::move(value);
        } else if (kind == kPropertyPartKind || kind == kWholePropertyKind) {
          // An attribute of the whole kind with a part index above 0 is also treated as a part.
          ReadPart(*cursor, id, parted[PropertyNameIdOf(id)]);
        } else if (kind == kPropertyMapKind) {
          ReadPropertyMapAttribute(*cursor, map);
          // A map attribute holds the properties of its rank together, so nothing more is looked
          // for after it.
          break;
        }
      }
    } catch (const Common::Error&) {
      // Kept and not thrown, so that the directory state below is still set and the parts already
      // collected are still assembled.
      kept = ErrorFromCurrentException(GetEmptyError());
    } catch (const std::bad_alloc&) {
      kept = ErrorFromCurrentException(GetEmptyError());
    }
    if (own_rank) {
      // Set even after a failed pass, from what the map holds by then; without the property the
      // item counts as no directory and lists no children from now on.
      is_directory_ = GetBoolProperty(map, kDirectoryItemProperty, false);
      directory_state_unknown_ = false;
    }
  }

  for (const auto& [name_id, value] : parted) {
    if (!value.IsWhole()) {
      // A value with a gap or a short part is left out without an error, like one whose record
      // ends early.
      cut = true;
      continue;
    }
    try {
      const std::string name = state_->encoder->GetPropertyName(name_id);
      PropertyValueType assembled;
      FlatDeserializer reader(value.data.data(), value.data.size(), kFlatReadUntagged);
      Read(reader, assembled);
      map[name] = std::move(assembled);
    } catch (const Common::Error& error) {
      // The pass's own failure, when there is one, is what the caller learns.
      if (kept.HasError()) continue;
      if (!ErrorChainHasCode(error, kFileEndReached)) throw;
      TraceSkipped(1, error);
      cut = true;
    }
  }

  if (kept.HasError()) {
    // Another rank's failure is always passed on. For the own rank, an unknown dictionary key is
    // traced and the properties read so far stand; anything else is thrown.
    if (!own_rank || !ErrorChainHasCode(kept, kDictionaryKeyErrorCode)) throw kept;
    TraceSkipped(4, kept);
    cut = true;
  }
  // Removed even if it was read as false, because a stored clean state must not vouch for
  // properties that are incomplete. For another rank the cut value is simply absent.
  if (cut && own_rank) map.erase(kItemDirtyStateProperty);
}

// Unwraps decorators such as a cache one by one until an archive2 item reader appears. A null
// reader, or a chain that ends in some other kind, gives null. The item is shared, so holding the
// result keeps it open after the reader is gone.
std::shared_ptr<ArchiveApi::Item> FindArchive2Item(const ItemReaderPtr& reader) {
  const ItemReader* current = reader.get();
  while (current != nullptr) {
    if (const auto* archive2 = dynamic_cast<const Archive2ItemReader*>(current)) {
      return archive2->GetArchiveItem();
    }
    const auto* decorator = dynamic_cast<const SharedDelegateBase<ItemReader>*>(current);
    current = decorator == nullptr ? nullptr : decorator->GetWrapped().get();
  }
  return nullptr;
}

// For callers that know the reader is an archive2 item: where FindArchive2Item gives null, this
// throws.
std::shared_ptr<ArchiveApi::Item> GetArchive2Item(const ItemReaderPtr& reader) {
  std::shared_ptr<ArchiveApi::Item> item = FindArchive2Item(reader);
  if (item == nullptr) ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "archive2Reader");
  return item;
}

}  // namespace AppBackup::Archive2
