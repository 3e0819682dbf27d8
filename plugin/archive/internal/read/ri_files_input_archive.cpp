/*
 * Opens an archive for reading and answers lookups over the result. Opening creates the stream
 * managers, the session list and the invalidation support in that order, then loads: the sessions
 * are read, merged into one total session, and the kind-1 link records are sorted into a table, a
 * reverse index over it and a list of slice ids. Later lookups by id go through a weak cache
 * first, then to the total session or, for kind-1 links, to the sorted table by binary search.
 * Enumerators keep references into the archive, the total session or the reverse index, so they
 * must be gone before a reload. Without a loaded session there is no total session, and the simple
 * getters answer zero or empty.
 */
#include "plugin/archive/internal/read/ri_files_input_archive.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/internal/item_tree_walk.h"
#include "plugin/archive/internal/read/input_item_impl.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x5E27B9D04C1A83F2;
// Links of this kind are answered from the in-memory link table; other kinds go to the linkage
// records of the total session.
constexpr uint16_t kInputArchiveLinkKind = 1;
// Masks for the first eight bytes of the session info record, read little-endian; the schema
// number is a 16-bit value at byte 16 of the same record.
constexpr uint64_t kStoredSessionFlagBit = 1;
constexpr uint64_t kStoredUncompressedBit = 2;
constexpr size_t kStoredSchemaOffset = 16;

// Order of the link table. A probe with linked id 0 sorts before the other records of its item, so
// `lower_bound` lands on the item's first link.
bool ByItem(const LinkRecord& a, const LinkRecord& b) {
  return std::pair(a.item_id, a.linked_item_id) < std::pair(b.item_id, b.linked_item_id);
}

// Order of the reverse index: the records that point to one linked item lie together, with their
// item ids ascending.
bool ByLinkedItem(const LinkRecord* a, const LinkRecord* b) {
  return std::pair(a->linked_item_id, a->item_id) < std::pair(b->linked_item_id, b->item_id);
}

// Yields a list made in advance; once it is used up, further calls keep returning `kNoItemId`.
class IdList : public ItemIdEnumerator {
 public:
  explicit IdList(std::vector<uint64_t> ids) : ids_(std::move(ids)) {}
  uint64_t NextId() override { return next_ < ids_.size() ? ids_[next_++] : kNoItemId; }

 private:
  std::vector<uint64_t> ids_;
  size_t next_ = 0;
};

}  // namespace

// ---- companions ----

class RiFilesInputArchive::InputInvalidateSupp : public InvalidateItemsSupp {
 public:
  // New marks go to the external support only, and without one the call is refused. Marks in the
  // total session are set through `InvalidateItemInSession`.
  void InvalidateItem(uint64_t id) override {
    if (external_ == nullptr) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
    external_->InvalidateItem(id);
  }
  // A nonzero external answer wins; an external 0 means no opinion, so the session is still asked.
  uint8_t IsItemInvalidated(uint64_t id) override {
    if (external_ != nullptr) {
      if (const uint8_t state = external_->IsItemInvalidated(id); state != 0) return state;
    }
    return session_ != nullptr ? session_->IsItemInvalidated(id) : 0;
  }
  // Unlike `InvalidateItem`, this does nothing when no external support is set.
  void SetAttributesCount(uint64_t id, uint32_t index, uint32_t count) override {
    if (external_ != nullptr) external_->SetAttributesCount(id, index, count);
  }
  bool GetAttributesCount(uint64_t id, uint32_t index, uint32_t* count) override {
    if (external_ != nullptr && external_->GetAttributesCount(id, index, count)) return true;
    return session_ != nullptr && session_->GetAttributesCount(id, index, count);
  }
  bool MayHaveInvalidatedItems() override {
    return (external_ != nullptr && external_->MayHaveInvalidatedItems()) ||
           (session_ != nullptr && session_->MayHaveInvalidatedItems());
  }

  // Both are borrowed. `Load` points `session_` into the total session, so it stays null when no
  // session was found; `external_` is lost with this object on a reload.
  InvalidateItemsSupp* session_ = nullptr;
  InvalidateItemsSupp* external_ = nullptr;
};

// Remembers where the records of accepted items lie. `IsNewItem` must have accepted an id before
// `ToTiny` can give its position; for other ids `ToTiny` returns a default `TinyPosition`.
class RiFilesInputArchive::InputLinkHelper : public LinkHelper {
 public:
  InputLinkHelper(RiFilesInputArchive& archive, uint64_t limit)
      : archive_(archive), limit_(limit) {}
  bool IsNewItem(uint64_t item_id) override {
    // The limit is the last item id at opening, so a higher id is turned down without a walk over
    // the tree.
    if (item_id > limit_) return false;
    // Only an item read from its record knows where that record is.
    const std::shared_ptr<InputItem> found = archive_.FindStoredItem(item_id);
    if (!found) return false;
    const StreamPosition position = static_cast<InputItemImpl&>(*found).GetRawPosition();
    positions_[item_id] = {position.unit_offset, position.offset_in_unit};
    return true;
  }
  TinyPosition ToTiny(uint64_t item_id) override {
    const auto found = positions_.find(item_id);
    return found == positions_.end() ? TinyPosition{} : found->second;
  }

 private:
  RiFilesInputArchive& archive_;
  uint64_t limit_;
  std::map<uint64_t, TinyPosition> positions_;
};

// ---- opening ----

RiFilesInputArchive::RiFilesInputArchive(ri_file* metadata, ri_file* data,
                                         std::shared_ptr<ArchiveOptions> options)
    : metadata_file_(metadata), data_file_(data), options_(std::move(options)) {
  // Only the data file may be absent; nothing can be loaded without metadata.
  if (metadata_file_ == nullptr) {
    SafeAssertFailed("MetadataFile", __FILE__, __LINE__);
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  Open();
}

RiFilesInputArchive::~RiFilesInputArchive() { Clear(); }

void RiFilesInputArchive::Open() {
  // The order matters: the session list refers to the metadata manager, `Load` uses the session
  // list and stores a pointer in the invalidation support, and the link helper needs the last item
  // id, which is known only after `Load`.
  metadata_manager_ =
      std::make_unique<InputStreamManager>(*metadata_file_, true, kMetadataUnitCacheBytes, nullptr);
  metadata_manager_->UpdateFormatVersion(options_->GetFormatNumber());
  if (data_file_ != nullptr) {
    data_manager_ =
        std::make_unique<InputStreamManager>(*data_file_, false, kDataUnitCacheBytes, &mutex_);
  }
  sessions_ = std::make_unique<InputSessionList>(*metadata_manager_);
  invalidate_supp_ = std::make_unique<InputInvalidateSupp>();
  Load();
  link_helper_ = std::make_unique<InputLinkHelper>(*this, GetLastItemId());
}

void RiFilesInputArchive::Load() {
  // The walk given to `PreloadSessions` asks the archive about invalidated items, so the
  // invalidation support must exist by now.
  preload_result_ = PreloadSessions(*sessions_, link_table_, [this](InputSession& session) {
    return CreateTreeSpecialSessionEnumerator(*this, session);
  });
  // Damage inside the metadata ended it there: the sessions behind it are not read, and a reader
  // that sees fewer backups learns why (an append is refused with the same code).
  if (sessions_->GetTailState() == kTailDamageBeforeMore) {
    TraceError(2, MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "Load", 1)));
  }
  // The newest session failed its check whole: it is not shown, and no one may take that for a
  // backup never saved.
  if (sessions_->GetTailState() == kTailDamagedLast) {
    TraceError(3, MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "Load", 2)));
  }
  // A broken session still leaves this branch open: whatever was loaded is merged and served. Only
  // `kNoSession` leaves `total_` null.
  if (preload_result_ != SessionLoad::kNoSession) {
    total_ = ArchiveApi::GetTotalSession(*sessions_);
    invalidate_supp_->session_ = &total_->GetInvalidateSupp();
    if (data_manager_) data_manager_->AddUnitInfo(total_->GetUnitInfoMap());
    properties_ = total_->GetKeyValueStorage();
    ApplyStoredOptions();
  }
  // `unique` removes only neighbours, so the sort must come first. Records that name the same pair
  // of ids count as one link even if their positions differ.
  std::sort(link_table_.begin(), link_table_.end(), ByItem);
  link_table_.erase(std::unique(link_table_.begin(), link_table_.end(),
                                [](const LinkRecord& a, const LinkRecord& b) {
                                  return a.item_id == b.item_id &&
                                         a.linked_item_id == b.linked_item_id;
                                }),
                    link_table_.end());
  link_table_.shrink_to_fit();
  // The index holds pointers into `link_table_`, so it is built after the erase and the shrink,
  // either of which can move the records. The table must not change afterwards without building
  // the index again.
  link_index_.clear();
  for (const LinkRecord& record : link_table_) link_index_.push_back(&record);
  std::sort(link_index_.begin(), link_index_.end(), ByLinkedItem);
  has_linked_slices_ = false;
  if (preload_result_ != SessionLoad::kNoSession) CollectSlices();
}

// Takes the direct children of the root as the slices and notes whether at least one of them has a
// kind-1 link. It needs the sorted link table, so it runs last in `Load`.
void RiFilesInputArchive::CollectSlices() {
  std::shared_ptr<InputItemImpl> root = GetItem(kItemIdRoot, kNoItemId, nullptr);
  ChildPosition position;
  root->ResetChildPosition(position);
  std::vector<uint64_t> ids;
  while (root->MoveNextChild(position)) {
    const uint64_t id = root->GetChildId(position);
    ids.push_back(id);
    // With records (5,2), (5,9) and (8,5), a probe for 5 finds (5,2) and counts as linked; a probe
    // for 6 finds (8,5), whose item id differs, and does not.
    const auto found = std::lower_bound(link_table_.begin(), link_table_.end(),
                                        LinkRecord{id, 0, kInvalidPosition}, ByItem);
    if (found != link_table_.end() && found->item_id == id) has_linked_slices_ = true;
  }
  std::sort(ids.begin(), ids.end());
  slice_ids_.assign(ids.begin(), ids.end());
  // The root id in front and `kNoItemId` at the back are sentinels: the neighbour searches then
  // find an entry for the first and the last slice too. The list must stay sorted with them in
  // place.
  slice_ids_.push_front(kItemIdRoot);
  slice_ids_.push_back(kNoItemId);
}

// Carries settings stored in the total session into the shared options. The uncompressed bit is
// inverted: stored flags of 1 enable compression and set the session flag, while flags of 2 do
// neither. Options already switched on are not switched off here.
void RiFilesInputArchive::ApplyStoredOptions() {
  const auto& info = total_->GetSessionInfoRecord();
  const uint64_t flags = GetLittleEndian<uint64_t>(info.data());
  if ((flags & kStoredUncompressedBit) == 0) options_->EnableMetadataCompression();
  if ((flags & kStoredSessionFlagBit) != 0) options_->SetSessionFlag(true);
  const auto schema = GetLittleEndian<uint16_t>(info.data() + kStoredSchemaOffset);
  // Zero means that no schema was stored, so the current option stays.
  if (schema != 0) options_->SetSchemaNumber(schema);
  // A format number the caller already chose takes precedence over the stored one.
  if (total_->GetFormatVersion() != 0 && options_->GetFormatNumber() == 0) {
    options_->SetFormatNumber(total_->GetFormatVersion());
  }
}

// Users go before what they refer to: the session list is released before the metadata manager it
// reads through. The cache holds weak pointers, so clearing it does not end items that callers
// still hold.
void RiFilesInputArchive::Clear() {
  item_cache_.clear();
  total_.reset();
  link_helper_.reset();
  invalidate_supp_.reset();
  sessions_.reset();
  data_manager_.reset();
  metadata_manager_.reset();
  link_table_.clear();
  link_index_.clear();
  slice_ids_.clear();
}

void RiFilesInputArchive::Reload() {
  Clear();
  Open();
}

// ---- plain answers ----

uint64_t RiFilesInputArchive::GetLastItemId() { return total_ ? total_->GetLastItemId() : 0; }

// Answers from the entry before the last in the session list: with three sessions that is index 1.
// With fewer than two there is no earlier session and the answer is 0.
uint64_t RiFilesInputArchive::GetBrokenSessionLastItemId() {
  if (preload_result_ != SessionLoad::kBroken) {
    SafeAssertFailed("PreloadSessionResult == SF_BROKEN", __FILE__, __LINE__);
  }
  auto& sessions = sessions_->sessions();
  return sessions.size() < 2 ? 0 : sessions[sessions.size() - 2]->GetLastItemId();
}

uint32_t RiFilesInputArchive::GetTailState() { return sessions_->GetTailState(); }

uint64_t RiFilesInputArchive::GetMetadataEnd() { return sessions_->end(); }

uint64_t RiFilesInputArchive::GetDataSize(uint32_t data_kind) {
  return total_ ? total_->GetDataSize(data_kind) : 0;
}

std::shared_ptr<SerializableOptimizedKeyValueStorage> RiFilesInputArchive::GetKeyValueStorage() {
  // The storage is made once and kept, so later calls return the same object, also when the
  // archive has no session.
  if (!properties_) {
    properties_ = total_ ? total_->GetKeyValueStorage()
                         : std::make_shared<SerializableOptimizedKeyValueStorage>();
  }
  return properties_;
}

InvalidateItemsSupp& RiFilesInputArchive::GetInvalidateSupp() { return *invalidate_supp_; }

LinkHelper& RiFilesInputArchive::GetLinkSupport() { return *link_helper_; }

uint8_t RiFilesInputArchive::IsItemInvalidated(uint64_t item_id) {
  return invalidate_supp_->IsItemInvalidated(item_id);
}

void RiFilesInputArchive::SetExternalInvalidateSupp(InvalidateItemsSupp* support) {
  invalidate_supp_->external_ = support;
}

// Marks the item in the total session directly and does not touch the external support.
void RiFilesInputArchive::InvalidateItemInSession(uint64_t item_id) {
  if (invalidate_supp_->session_ == nullptr) {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  invalidate_supp_->session_->InvalidateItem(item_id);
}

std::array<uint64_t, 3> RiFilesInputArchive::FindSessionSizes(uint64_t item_id) {
  return total_ ? total_->FindSessionSizes(item_id) : std::array<uint64_t, 3>{};
}

// ---- items ----

std::shared_ptr<InputItemImpl> RiFilesInputArchive::FindLoaded(uint64_t item_id) {
  // Null covers both a missing entry and one whose item has already been released; the weak
  // pointer is turned into a shared one under the lock.
  std::lock_guard lock(mutex_);
  const auto found = item_cache_.find(item_id);
  return found == item_cache_.end() ? nullptr : found->second.lock();
}

std::shared_ptr<InputItem> RiFilesInputArchive::FindLoadedItem(uint64_t item_id) {
  return FindLoaded(item_id);
}

std::shared_ptr<InputItem> RiFilesInputArchive::FindStoredItem(uint64_t item_id) {
  std::shared_ptr<InputItemImpl> loaded = FindLoaded(item_id);
  // An item made by id alone is in the cache too but does not know its record, so it does not end
  // the search.
  if (loaded && loaded->HasRawPosition()) return loaded;
  // The root has no parent that could list its record, so there is nothing to walk for.
  if (item_id == kItemIdRoot || !total_) return nullptr;
  // Depth first: deep trees stay off the call stack; a child listed twice in damaged metadata is
  // entered once.
  struct Search {
    struct Frame {
      std::shared_ptr<InputItemImpl> item;
      ChildPosition position;
    };
    using Step = ItemTreeStep<Frame>;
    RiFilesInputArchive& archive;
    uint64_t item_id;
    // The root counts as entered from the start, so metadata that lists it as a child cannot
    // restart the walk.
    std::set<uint64_t> entered{kItemIdRoot};
    std::shared_ptr<InputItemImpl> found;

    static Frame Open(std::shared_ptr<InputItemImpl> item) {
      Frame frame{std::move(item), {}};
      frame.item->ResetChildPosition(frame.position);
      return frame;
    }
    Step Next(Frame& frame, size_t) {
      // Each item is asked for the wanted id before its children are opened, so a direct child is
      // found without loading its siblings.
      if (std::unique_ptr<InputStream> record = frame.item->FindChildRecord(item_id)) {
        // Replaces an item made by id alone in the cache; its holders keep theirs.
        found =
            std::make_shared<InputItemImpl>(archive, item_id, frame.item->GetId(), record.get());
        // The children are attached before the item enters the cache, so no one can pick up an
        // item that is only half set up.
        archive.total_->item_tree().AttachChildren(*found);
        std::lock_guard lock(archive.mutex_);
        archive.item_cache_[item_id] = found;
        return Step::Stop();
      }
      if (!frame.item->MoveNextChild(frame.position)) return Step::Leave();
      // The id is recorded before the child is loaded, so a repeated child costs no second load.
      if (!entered.insert(frame.item->GetChildId(frame.position)).second) return Step::Skip();
      return Step::Enter(Open(frame.item->LoadChild(frame.position)));
    }
  } search{*this, item_id, {kItemIdRoot}, nullptr};
  WalkItemTree(Search::Open(GetItem(kItemIdRoot, kNoItemId, nullptr)), search);
  return search.found;
}

std::shared_ptr<InputItemImpl> RiFilesInputArchive::GetItem(uint64_t item_id, uint64_t parent_id,
                                                            InputStream* record) {
  // For a cached item, `parent_id` and `record` are ignored: the first opening decides them for as
  // long as that item lives.
  if (std::shared_ptr<InputItemImpl> loaded = FindLoaded(item_id)) return loaded;
  auto item = std::make_shared<InputItemImpl>(*this, item_id, parent_id, record);
  if (total_) total_->item_tree().AttachChildren(*item);
  std::lock_guard lock(mutex_);
  item_cache_[item_id] = item;
  return item;
}

std::shared_ptr<InputItem> RiFilesInputArchive::GetItem(uint64_t item_id, uint64_t parent_id) {
  return GetItem(item_id, parent_id, nullptr);
}

std::shared_ptr<InputItem> RiFilesInputArchive::OpenChild(InputItem& parent,
                                                          const ChildPosition& position) {
  // Only items of this engine can load children; another implementation of `InputItem` is refused.
  auto* item = dynamic_cast<InputItemImpl*>(&parent);
  if (item == nullptr) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  return item->LoadChild(position);
}

std::shared_ptr<InputItemImpl> RiFilesInputArchive::OpenItemAt(uint64_t item_id,
                                                               StreamPosition position) {
  if (!IsValidPosition(position)) {
    throw MakeLinkedPositionUnknownError(TARVO_ERROR_SITE(kSiteConstant), item_id);
  }
  // The stream lives until this method returns, which is enough because the item only borrows it
  // while it is built. If the item is already cached, the stream goes unused.
  std::unique_ptr<InputStream> record = InputStream::CreateInstance(
      *metadata_manager_, position.unit_offset, position.offset_in_unit);
  return GetItem(item_id, kNoItemId, record.get());
}

// The expired check is needed because a new item may have been cached under the same id since the
// old one was released; erasing without it would drop the entry of a living item.
void RiFilesInputArchive::ForgetItem(uint64_t item_id) {
  std::lock_guard lock(mutex_);
  const auto found = item_cache_.find(item_id);
  if (found != item_cache_.end() && found->second.expired()) item_cache_.erase(found);
}

// ---- links ----

std::shared_ptr<InputItemImpl> RiFilesInputArchive::GetLinkedItem(uint16_t kind, uint64_t item_id) {
  std::shared_ptr<InputItemImpl> item = GetItem(item_id, kNoItemId, nullptr);
  const uint64_t block_offset = item->GetRecordUnitOffset();
  // An item without a known record block has no starting point for links, so the answer is empty
  // for every kind.
  if (block_offset == kInvalidBlockOffset) return nullptr;
  if (kind != kInputArchiveLinkKind) {
    if (!total_) return nullptr;
    // Other kinds are looked up by the item's own block offset, not by its id alone.
    const std::optional<LinkedPosition> linked =
        total_->FindLinkedPosition(kind, block_offset, item_id);
    return linked ? OpenItemAt(linked->linked_item_id, linked->position) : nullptr;
  }
  // When an item has several links, the lowest linked id is taken: with (7,3) and (7,4), item 7
  // opens item 3.
  const auto first = std::lower_bound(link_table_.begin(), link_table_.end(),
                                      LinkRecord{item_id, 0, kInvalidPosition}, ByItem);
  if (first == link_table_.end() || first->item_id != item_id) return nullptr;
  return OpenItemAt(first->linked_item_id, first->position);
}

// Follows the first link of each item until one has none. With 9 to 6 and 6 to 4 it opens item 4,
// at the position given by the record (6,4). With 9 to 6 and 6 to 9 it stops at 6, because 9 was
// already visited.
std::shared_ptr<InputItemImpl> RiFilesInputArchive::GetRootLinkedItem(uint64_t item_id) {
  std::shared_ptr<InputItemImpl> item = GetItem(item_id, kNoItemId, nullptr);
  if (item->GetRecordUnitOffset() == kInvalidBlockOffset) return nullptr;
  uint64_t current = item_id;
  StreamPosition position = kInvalidPosition;
  std::set<uint64_t> visited{item_id};
  while (true) {
    const auto first = std::lower_bound(link_table_.begin(), link_table_.end(),
                                        LinkRecord{current, 0, kInvalidPosition}, ByItem);
    if (first == link_table_.end() || first->item_id != current) break;
    // A cycle in damaged metadata: the chain ends where it closes.
    if (!visited.insert(first->linked_item_id).second) break;
    current = first->linked_item_id;
    // The position belongs to the record that names the linked item, so id and position must move
    // on together.
    position = first->position;
  }
  // An item without links, or linked only to itself, has no other end to its chain, and the answer
  // is empty.
  return current == item_id ? nullptr : OpenItemAt(current, position);
}

namespace {

// Items whose kind-1 chain leads to the start item, depth first; ids ascend within a level.
class LinkedFromItemsEnumerator : public ItemIdEnumerator {
 public:
  LinkedFromItemsEnumerator(RiFilesInputArchive& archive,
                            const std::vector<const LinkRecord*>& index, uint64_t item_id,
                            uint64_t limit, bool skip_invalidated)
      : archive_(archive), index_(index), limit_(limit), skip_(skip_invalidated) {
    // The start item counts as visited, so a cycle back to it does not yield it.
    visited_.insert(item_id);
    Push(item_id);
  }

  // Each stack entry is the unread part of one level. If 5 and 7 link to 2, and 6 links to 5, a
  // walk from 2 yields 5, 6, 7.
  uint64_t NextId() override {
    while (!stack_.empty()) {
      auto& [at, end] = stack_.back();
      // Ids ascend within a level, so the first one above the limit ends that level; the levels
      // above it go on.
      if (at == end || (*at)->item_id > limit_) {
        stack_.pop_back();
        continue;
      }
      // The id is copied and the iterator advanced before `Push`, which can move the stack's
      // storage and leave `at` and `end` dangling.
      const uint64_t id = (*at++)->item_id;
      if (!visited_.insert(id).second) continue;
      Push(id);
      // Tested after `Push`, so the items linked to an invalidated item are still reached.
      if (skip_ && archive_.IsItemInvalidated(id) != 0) continue;
      return id;
    }
    return kNoItemId;
  }

 private:
  using Iterator = std::vector<const LinkRecord*>::const_iterator;
  void Push(uint64_t linked) {
    // The two keys bracket every record of one linked item, from item id 0 up to `kNoItemId`,
    // which therefore must not sort below a real id.
    const LinkRecord key{0, linked, kInvalidPosition};
    const LinkRecord last{kNoItemId, linked, kInvalidPosition};
    stack_.emplace_back(std::lower_bound(index_.begin(), index_.end(), &key, ByLinkedItem),
                        std::upper_bound(index_.begin(), index_.end(), &last, ByLinkedItem));
  }

  RiFilesInputArchive& archive_;
  // Borrowed from the archive, and the stack holds iterators into it; a reload clears the index
  // and ends the use of this enumerator.
  const std::vector<const LinkRecord*>& index_;
  uint64_t limit_;
  bool skip_;
  std::vector<std::pair<Iterator, Iterator>> stack_;
  std::set<uint64_t> visited_;
};

// Links of another kind: the linkage records from the item's own block on, ascending; an
// invalidated id is continued after the others from the records after the one that gave it.
class OtherKindLinkEnumerator : public ItemIdEnumerator {
 public:
  OtherKindLinkEnumerator(RiFilesInputArchive& archive, InputSession& total, uint16_t kind,
                          uint64_t block_offset, uint64_t item_id)
      : archive_(archive), total_(total), kind_(kind), block_offset_(block_offset), item_(item_id) {
    seen_.insert(item_id);
  }

  // `inner_` reads one linkage record while `block_offset_` already names the one after it. When
  // the current item has no further records, the next queued item takes over; with an empty queue
  // the walk ends.
  uint64_t NextId() override {
    while (true) {
      for (uint64_t id = inner_ ? inner_->NextId() : kNoItemId; id != kNoItemId;
           id = inner_->NextId()) {
        if (archive_.IsItemInvalidated(id) == 0) return id;
        // Damaged records can name an item twice; each is continued once.
        if (block_offset_ != kInvalidBlockOffset && seen_.insert(id).second) {
          // Because `block_offset_` has moved on, the queued item starts after the record that
          // named it. With records at 100, 200 and 300, an invalidated item found at 100 is queued
          // with 200. One found in the last record is not queued, as nothing follows.
          queue_.push_back({block_offset_, id});
        }
      }
      inner_.reset();
      if (block_offset_ == kInvalidBlockOffset) {
        if (queue_.empty()) return kNoItemId;
        std::tie(block_offset_, item_) = queue_.front();
        queue_.pop_front();
      }
      inner_ = CreateLinkItemIdEnumerator(total_, kind_, block_offset_, item_);
      // Advanced before the new `inner_` is read; the queueing above depends on this order.
      block_offset_ = total_.FindNextLinkageOffset(kind_, block_offset_);
    }
  }

 private:
  RiFilesInputArchive& archive_;
  InputSession& total_;
  uint16_t kind_;
  uint64_t block_offset_;
  uint64_t item_;
  std::deque<std::pair<uint64_t, uint64_t>> queue_;
  std::unique_ptr<ItemIdEnumerator> inner_;
  std::set<uint64_t> seen_;
};

// The root's kind-1 links to an item, and on down the chains of the items found.
std::vector<uint64_t> LinkedToItems(RiFilesInputArchive& archive,
                                    const std::vector<LinkRecord>& table, uint64_t item_id,
                                    bool skip_invalidated) {
  std::vector<uint64_t> ids;
  std::set<uint64_t> visited{item_id};
  std::vector<uint64_t> pending{item_id};
  while (!pending.empty()) {
    const uint64_t target = pending.back();
    pending.pop_back();
    const auto [begin, end] = std::equal_range(
        table.begin(), table.end(), LinkRecord{kItemIdRoot, target, kInvalidPosition}, ByItem);
    for (auto at = std::make_reverse_iterator(end); at != std::make_reverse_iterator(begin); ++at) {
      if (visited.insert(at->item_id).second) pending.push_back(at->item_id);
    }
    if (target != item_id && !(skip_invalidated && archive.IsItemInvalidated(target) != 0)) {
      ids.push_back(target);
    }
  }
  return ids;
}

}  // namespace

std::unique_ptr<ItemIdEnumerator> RiFilesInputArchive::EnumLinkedFromItems(uint64_t item_id,
                                                                           uint16_t policy,
                                                                           uint64_t limit,
                                                                           bool skip_invalidated) {
  if (policy == kInputArchiveLinkKind) {
    return std::make_unique<LinkedFromItemsEnumerator>(*this, link_index_, item_id, limit,
                                                       skip_invalidated);
  }
  const uint64_t block_offset = GetItem(item_id, kNoItemId, nullptr)->GetRecordUnitOffset();
  // Without a total session there are no linkage records, so the caller gets an empty enumerator,
  // not null.
  if (!total_) return std::make_unique<IdList>(std::vector<uint64_t>{});
  // Neither `limit` nor `skip_invalidated` is used for other kinds: invalidated items are never
  // yielded there.
  return std::make_unique<OtherKindLinkEnumerator>(*this, *total_, policy, block_offset, item_id);
}

std::unique_ptr<ItemIdEnumerator> RiFilesInputArchive::EnumLinkedToItems(uint64_t item_id,
                                                                         uint16_t policy,
                                                                         bool skip_invalidated) {
  if (policy != kInputArchiveLinkKind) return nullptr;
  // The list is complete when this returns, so an item invalidated later is still yielded; the
  // kind-1 walk in the other direction tests each item as it reaches it.
  return std::make_unique<IdList>(LinkedToItems(*this, link_table_, item_id, skip_invalidated));
}

// Asks the tree of the newest session alone, not the merged total session.
std::unique_ptr<ItemIdEnumerator> RiFilesInputArchive::CreateItemIdSetEnumerator(uint64_t item_id) {
  InputSession* newest = sessions_->GetLastInputSession();
  if (newest == nullptr) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  return newest->item_tree().CreateItemIdSetEnumerator(item_id);
}

// ---- slices ----

uint64_t RiFilesInputArchive::GetNextSliceId(uint64_t slice_id) {
  // Nothing lies above `kNoItemId`, so the search below would run past the end of the list.
  if (slice_id == kNoItemId) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  if (slice_ids_.empty()) return kNoItemId;
  // The given id need not be a slice: with slices 12 and 20, both 12 and 15 give 20, and 20 gives
  // `kNoItemId`.
  return *std::upper_bound(slice_ids_.begin(), slice_ids_.end(), slice_id);
}

uint64_t RiFilesInputArchive::GetPrevSliceId(uint64_t slice_id) {
  // The root is the first entry, so a step back from it would leave the list.
  if (slice_id == kItemIdRoot) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  if (slice_ids_.empty()) return kItemIdRoot;
  // With slices 12 and 20, both 20 and 15 give 12, and 12 gives the root id.
  return *std::prev(std::lower_bound(slice_ids_.begin(), slice_ids_.end(), slice_id));
}

TreeSpecialSessionEnumerator::TreeSpecialSessionEnumerator(RiFilesInputArchive& archive,
                                                           InputSession& session)
    : archive_(archive), session_(session) {
  // The walk makes its own root, because `GetItem` would put it in the cache and attach the total
  // session's children instead of this session's.
  auto root = std::make_shared<InputItemImpl>(archive, kItemIdRoot, kNoItemId, nullptr);
  session.item_tree().AttachChildren(*root);
  path_.push_back({root, {}});
  root->ResetChildPosition(path_.back().position);
}

uint64_t TreeSpecialSessionEnumerator::NextId() {
  const std::shared_ptr<InputItemImpl> item = NextItem();
  return item ? item->GetId() : kNoItemId;
}

// `path_` holds the open items from the root down. An item is returned before its children, and
// the next call goes on inside it: a root with 3 and 6, where 3 holds 4, gives 3, 4, 6.
std::shared_ptr<InputItemImpl> TreeSpecialSessionEnumerator::NextItem() {
  while (!path_.empty()) {
    Entry& last = path_.back();
    // An item invalidated after it was handed out keeps its subtree out of the walk.
    const bool dropped = path_.size() > 1 && archive_.IsItemInvalidated(last.item->GetId()) != 0;
    if (dropped || !last.item->MoveNextChild(last.position)) {
      path_.pop_back();
      continue;
    }
    const uint64_t id = last.item->GetChildId(last.position);
    // A damaged tree that names an item below itself would never end.
    if (archive_.IsItemInvalidated(id) != 0 || !open_.insert(id).second) continue;
    std::shared_ptr<InputItemImpl> child = last.item->CreateChildItem(session_, last.position);
    path_.push_back({child, {}});
    child->ResetChildPosition(path_.back().position);
    return child;
  }
  return nullptr;
}

std::unique_ptr<ItemIdEnumerator> CreateTreeSpecialSessionEnumerator(RiFilesInputArchive& archive,
                                                                     InputSession& session) {
  return std::make_unique<TreeSpecialSessionEnumerator>(archive, session);
}

}  // namespace ArchiveApi
