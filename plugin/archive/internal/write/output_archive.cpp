/*
 * Writes one session of an archive: items are collected in memory, their data goes out through the
 * data manager and their records through a metadata writer. An item lives in `used_` while it is
 * held and in `changed_` once let go; it leaves `changed_` when its record is written. The writer
 * is made by StartSession when the first metadata is due, either in an intermediate flush or in
 * Save. Data is flushed before the tree that refers to it. Positions of written items stay pending
 * until their block's offset is known, and Save ends the session with its closing records.
 */
#include "plugin/archive/internal/write/output_archive.h"

#include <algorithm>
#include <string>
#include <utility>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/internal/item_tree_walk.h"
#include "plugin/archive/internal/read/input_session.h"
#include "plugin/archive/internal/read/metadata_stream_producer.h"
#include "plugin/archive/internal/write/metadata_manager.h"
#include "plugin/file/local/local_time.h"
#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_object.h"
#include "plugin/file/operations/sparse_map.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/system/little_endian.h"
#include "plugin/foundation/text/random_bytes.h"
#include "plugin/streams/crypt/crypt_requests.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x4B7E20D91C6A3F58;
constexpr uint32_t kRandomPaddingChunk = 1024;
constexpr uint64_t kStatisticsDumpSize = 7000000;
// From 1 KiB on, glibc serves a request from its large bins; from 128 KiB on, it maps the memory
// apart, and a list that long is not worth keeping.
constexpr size_t kSpareChildListIds = 1024 / sizeof(uint64_t);
// With 8 bytes an id, lists are kept from 128 ids up to 16384 ids of capacity.
constexpr size_t kSpareChildListMaxIds = 128 * 1024 / sizeof(uint64_t);
constexpr size_t kSpareChildLists = 16;
constexpr uint32_t kAttributeHashIds[] = {2, 4};

// Moves the entry with its node, so an item changing sets allocates nothing; an entry the target
// already holds takes the item.
void MoveEntry(std::map<uint64_t, std::shared_ptr<OutputItem>>& from,
               std::map<uint64_t, std::shared_ptr<OutputItem>>::iterator entry,
               std::map<uint64_t, std::shared_ptr<OutputItem>>& to) {
  auto moved = to.insert(from.extract(entry));
  if (!moved.inserted) moved.position->second = std::move(moved.node.mapped());
}

}  // namespace

OutputArchiveEnvironment DefaultOutputArchiveEnvironment() {
  return {[] { return static_cast<uint64_t>(GetTimeMilliseconds()); }, GetTimeZoneBias,
          [](Common::Guid& guid) { return GenerateGuid(guid, kRandomGuid); }};
}

// Link helper.

uint32_t OutputLinkHelper::TinyId(uint64_t item_id) const {
  // The subtraction is unsigned and would wrap for an id below the base, so both callers check
  // that first. With a base of 100, id 107 becomes 7.
  const uint64_t tiny = item_id - base_id_;
  if (tiny > UINT32_MAX) throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  return static_cast<uint32_t>(tiny);
}

// Binary search, so the range must be sorted by `tiny`. An id that is not there gives null, as
// lower_bound then stops at the end or at a larger id.
const OutputLinkHelper::Entry* OutputLinkHelper::Find(const Entry* begin, const Entry* end,
                                                      uint32_t tiny) {
  const Entry* found = std::lower_bound(begin, end, Entry{tiny, 0, 0});
  return found != end && found->tiny == tiny ? found : nullptr;
}

// Sorting is put off until a lookup or a commit needs it; ids that arrive in rising order leave
// the flag set and cost no sort.
void OutputLinkHelper::SortPending() {
  if (!pending_sorted_) std::sort(pending_.begin(), pending_.end());
  pending_sorted_ = true;
}

// Looks through the committed blocks first and then through the entries still pending. A pending
// hit has an offset but no block yet, which kInvalidBlockOffset tells the caller. An id below the
// base, or one not written yet, gives an empty position.
TinyPosition OutputLinkHelper::ToTiny(uint64_t item_id) {
  if (item_id < base_id_) return {};
  const uint32_t tiny = TinyId(item_id);
  for (const auto& [block, share] : blocks_) {
    const Entry* entries = committed_.data();
    if (const Entry* found = Find(entries + share.first, entries + share.second, tiny)) {
      return {block, found->offset};
    }
  }
  SortPending();
  if (const Entry* found = Find(pending_.data(), pending_.data() + pending_.size(), tiny)) {
    return {kInvalidBlockOffset, found->offset};
  }
  return {};
}

void OutputLinkHelper::AddPendingLinkage(uint64_t item_id, uint32_t offset) {
  if (item_id < base_id_) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  const uint32_t tiny = TinyId(item_id);
  // An equal id clears the flag as well, not just a smaller one. The third value numbers the
  // entries by arrival.
  if (!pending_.empty() && !(pending_.back().tiny < tiny)) pending_sorted_ = false;
  pending_.push_back({tiny, offset, pending_.size()});
}

// Entries of different blocks share one vector, and a block keeps the index range of its own,
// since indexes stay right when the vector grows. With 10 entries committed and 3 pending, two of
// them for the same id, the block gets the range 10 to 12, end excluded.
void OutputLinkHelper::CommitBlockLinkage(uint64_t block_offset) {
  TARVO_SAFE_ASSERT(blocks_.find(block_offset) == blocks_.end());
  const size_t begin = committed_.size();
  SortPending();
  for (const Entry& entry : pending_) {
    // Within one block the first offset of an id stays.
    if (committed_.size() > begin && committed_.back().tiny == entry.tiny) continue;
    committed_.push_back(entry);
  }
  blocks_[block_offset] = {begin, committed_.size()};
  pending_.clear();
}

// Invalidation support.

void OutputInvalidateSuppImpl::InvalidateItem(uint64_t id) {
  // Save reads this flag to decide whether a session is needed for the invalidations alone.
  modified_ = true;
  invalidated_.insert(id);
  // The item goes as a whole, so counts set earlier for its single attributes no longer matter.
  counts_.erase(id);
}

void OutputInvalidateSuppImpl::SetAttributesCount(uint64_t id, uint32_t index, uint32_t count) {
  modified_ = true;
  // The first call for an attribute stores its count and a later one replaces it. Counts are meant
  // to shrink: 5 and then 3 leaves 3, while a larger one is reported as an assertion.
  auto [slot, inserted] = counts_[id].try_emplace(index, count);
  if (!inserted) {
    if (count > slot->second) {
      SafeAssertFailed("attributesCount >= count && \"Couldn't increase attributes count.\"",
                       __FILE__, __LINE__);
    }
    slot->second = count;
  }
}

bool OutputInvalidateSuppImpl::GetAttributesCount(uint64_t id, uint32_t index, uint32_t* count) {
  const auto item = counts_.find(id);
  if (item == counts_.end()) return false;
  const auto attribute = item->second.find(index);
  if (attribute == item->second.end()) return false;
  *count = attribute->second;
  return true;
}

// Item handles.

ItemHandle::~ItemHandle() {
  // An exception leaving a destructor would end the process, so an archive error is traced here
  // instead.
  try {
    Release();
  } catch (const Common::Error& error) {
    TraceErrorToHost(4, error);
  }
}

// The old item is let go before the new one is taken over. Moving `item_` empties the other
// handle, so its own Release later does nothing even though it still knows the archive.
ItemHandle& ItemHandle::operator=(ItemHandle&& other) noexcept {
  if (this != &other) {
    try {
      Release();
    } catch (const Common::Error& error) {
      TraceErrorToHost(4, error);
    }
    archive_ = other.archive_;
    item_ = std::move(other.item_);
  }
  return *this;
}

void ItemHandle::Release() {
  if (archive_ != nullptr && item_) archive_->ReleaseItemHandle(item_);
  item_.reset();
}

// Archive.

OutputArchive::OutputArchive(std::shared_ptr<ArchiveOptions> options, InputArchive& input,
                             rio_file& metadata, uint32_t metadata_level, rio_file& data,
                             uint32_t data_level, std::optional<uint64_t> data_start,
                             OutputArchiveEnvironment environment, BlockSparser* sparser)
    : OutputArchive(std::move(options), input, std::move(environment), sparser) {
  // No start is given for the metadata, so Open prepares that file and appends at its end.
  Open({&metadata, std::nullopt, metadata_level}, true, {&data, data_start, data_level});
}

OutputArchive::OutputArchive(std::shared_ptr<ArchiveOptions> options, InputArchive& input,
                             NewStream& metadata, NewStream& data, bool prepare_metadata,
                             OutputArchiveEnvironment environment, BlockSparser* sparser)
    : OutputArchive(std::move(options), input, std::move(environment), sparser) {
  const Placement metadata_place = PlaceStream(metadata, prepare_metadata);
  // A metadata stream that names its own start is written from there, so there is no old end to
  // pad up to and the preparation is left out.
  Open(metadata_place, prepare_metadata && !metadata_place.start, PlaceStream(data, true));
}

// Sets the members without opening a stream; the other constructors delegate to it and then call
// Open. Once it has returned, the object counts as constructed, so the destructor runs even if
// Open throws and must cope with members Open had not set.
OutputArchive::OutputArchive(std::shared_ptr<ArchiveOptions> options, InputArchive& input,
                             OutputArchiveEnvironment environment, BlockSparser* sparser)
    : ArchiveOptionsDelegateHolder(std::move(options)),
      input_(input),
      environment_(std::move(environment)),
      sparser_(sparser),
      last_item_id_(input.GetLastItemId()) {}

// A read-write file is preferred and leaves `start` empty, which makes Open append at the end of
// the file. Otherwise the output file is taken together with the start it reports, and no file of
// either kind is an error.
OutputArchive::Placement OutputArchive::PlaceStream(NewStream& stream, bool use_read_write) {
  Placement place{nullptr, std::nullopt, stream.GetCompressionLevel()};
  if (use_read_write) place.file = stream.GetReadWriteFile();
  if (place.file == nullptr) {
    uint64_t start = 0;
    place.file = stream.GetOutputFile(start);
    place.start = start;
  }
  if (place.file == nullptr) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  return place;
}

void OutputArchive::Open(Placement metadata, bool prepare_metadata, Placement data) {
  if (static_cast<file_object*>(metadata.file) == static_cast<file_object*>(data.file)) {
    SafeAssertFailed("metadata != data", __FILE__, __LINE__);
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  // A caller may set some of the functions and leave others empty; just the empty ones get the
  // default.
  const OutputArchiveEnvironment defaults = DefaultOutputArchiveEnvironment();
  if (!environment_.now_milliseconds) environment_.now_milliseconds = defaults.now_milliseconds;
  if (!environment_.time_zone_bias_milliseconds) {
    environment_.time_zone_bias_milliseconds = defaults.time_zone_bias_milliseconds;
  }
  if (!environment_.generate_guid) environment_.generate_guid = defaults.generate_guid;
  // Has to come before the managers are made, because SeekEnd below takes the length of the file
  // as the place to append.
  if (prepare_metadata) PrepareMetadataToActualSize(*metadata.file);
  // Units carry a check header from 514 on; a session without a number records 517.
  const uint16_t format = GetFormatNumber() == 0 ? kDefaultFormatNumber : GetFormatNumber();
  // The writer appends at the file's position: a file without an explicit start continues where
  // the archive ends.
  const auto make_manager = [&](Placement& place, uint32_t padding_unit) {
    if (place.start) {
      place.file->Seek(*place.start);
      return CreateOutputStreamManager(*place.file, *place.start, place.level, format,
                                       padding_unit);
    }
    place.file->SeekEnd(0);
    return CreateNewOutputStreamManager(*place.file, place.level, format, padding_unit);
  };
  metadata_manager_ = make_manager(metadata, kMetadataPaddingUnit);
  data_manager_ = make_manager(data, GetDataPaddingUnit());
  // Sharing the store with the input lets values recorded by earlier sessions be found again;
  // without one, the session starts with an empty store.
  deduplication_storage_ = input_.GetKeyValueStorage();
  if (!deduplication_storage_) {
    deduplication_storage_ = std::make_shared<SerializableOptimizedKeyValueStorage>();
  }
  // Must exist before InitLinksAndHashCache, which fills it from the input and skips the tree walk
  // when there is no cache.
  if (GetDeduplication()) hash_cache_ = std::make_shared<HashCache>();
  InitLinksAndHashCache();
}

OutputArchive::~OutputArchive() {
  // The writer was built on both stream managers, so it goes while they still exist.
  metadata_writer_.reset();
  // Items go before the managers their streams belong to.
  current_item_ = nullptr;
  used_.clear();
  changed_.clear();
  // Values still pending belong to a session that was never saved (its save failed, or its owner
  // gave up): the store, which the continued archive shares, forgets them, so that a later session
  // writing the same value records it again. A form whose streams could not be opened has no
  // store.
  if (deduplication_storage_) deduplication_storage_->DropPending();
}

// Brings the file to the length at which the input says its metadata ends, so that appended blocks
// land there. With an end of 8192, a file of 6000 bytes gets 2192 more, and one of 9000 is refused
// because it holds something behind the end. An empty file returns before the tail state is read;
// otherwise StartSession uses that state later.
void OutputArchive::PrepareMetadataToActualSize(rio_file& metadata) {
  const uint64_t length = metadata.GetSize();
  if (length == 0) return;
  input_tail_state_ = input_.GetTailState();
  // Damage is never written behind: withdrawn with a revert marker, the damaged session would be
  // lost for good, where a cut one (state 1) never counted.
  if (input_tail_state_ == kTailDamageBeforeMore || input_tail_state_ == kTailDamagedLast) {
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  }
  const uint64_t end = input_.GetMetadataEnd();
  if (end < length) throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  if (end > length) IncreaseFileSize(metadata, end);
}

// Asks the file object to pad first and then fills by hand whatever is still missing. The request
// is allowed to fail, so its error is taken off the file and dropped, and the size is read again
// to see what it achieved.
void OutputArchive::IncreaseFileSize(rio_file& file, uint64_t size) {
  TARVO_SAFE_ASSERT(!file.HasError());
  uint64_t now = file.GetSize();
  TARVO_SAFE_ASSERT(now < size);
  PadRequest request;
  request.position = now;
  request.added = 1;
  file.IOCTL(&request);
  (void)TakeFileObjectError(file);
  uint8_t chunk[kRandomPaddingChunk];
  // Writes random bytes in pieces of up to 1024: 2192 missing bytes take 1024, 1024 and 144. A
  // short write moves on by what was written, and one that writes nothing ends the loop with an
  // error, as it could otherwise go on forever.
  for (now = file.GetSize(); now < size;) {
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(size - now, sizeof(chunk)));
    if (!GetRandomBytes(chunk, count, false)) {
      throw MakeWriteError(TARVO_ERROR_SITE(kSiteConstant), {});
    }
    file.Seek(now);
    uint32_t done = 0;
    file.Write(chunk, count, &done);
    if (done == 0) {
      throw MakeWriteError(TARVO_ERROR_SITE(kSiteConstant), TakeFileObjectError(file));
    }
    now += done;
  }
}

void OutputArchive::InitLinksAndHashCache() {
  // The items of a broken session are written again under their old ids, so the base has to reach
  // back to them. Otherwise ids handed out in this session start one above the input's last.
  const uint64_t base = input_.GetPreloadSessionResult() == SessionLoad::kBroken
                            ? input_.GetBrokenSessionLastItemId()
                            : last_item_id_ + 1;
  link_helper_ = std::make_unique<OutputLinkHelper>(base);
  if (!hash_cache_) return;
  if (std::shared_ptr<InputItem> root = input_.GetItem(kItemIdRoot, kNoItemId)) {
    LoadItemHashes(*root);
  }
}

// Every item below `top`, depth first without recursion: input trees are outside input.
void OutputArchive::LoadItemHashes(InputItem& top) {
  struct Hashes {
    struct Frame {
      InputItem* item;
      std::shared_ptr<InputItem> keep;
      ChildPosition position;
    };
    using Step = ItemTreeStep<Frame>;
    OutputArchive& archive;

    // Leave closes a frame that has no more children, Skip passes over a child that cannot be
    // opened, and Enter goes down into the child.
    Step Next(Frame& frame, size_t) {
      if (!frame.item->MoveNextChild(frame.position)) return Step::Leave();
      std::shared_ptr<InputItem> child = archive.input_.OpenChild(*frame.item, frame.position);
      if (!child) return Step::Skip();
      if (child->IsHashAvailable()) archive.AddItemHashes(*child);
      // Taken before the shared pointer moves into the frame, which from then on keeps the child
      // alive while its own children are visited. The top frame holds no reference, as the caller
      // of the walk keeps that item.
      InputItem* raw = child.get();
      Frame entered{raw, std::move(child), {}};
      raw->ResetChildPosition(entered.position);
      return Step::Enter(std::move(entered));
    }
  } hashes{*this};
  Hashes::Frame frame{&top, nullptr, {}};
  top.ResetChildPosition(frame.position);
  WalkItemTree(std::move(frame), hashes);
}

void OutputArchive::AddItemHashes(InputItem& item) {
  for (uint32_t attribute : kAttributeHashIds) {
    const HashDataInfo* info = item.FindAttributeHash(attribute);
    if (info == nullptr) continue;
    for (uint32_t block = 0; block < info->GetCount(); ++block) {
      Digest digest;
      info->GetHashDigest(block, digest.data());
      // A digest is of use only with the place of its data, so a block without a mark is passed
      // over.
      if (std::unique_ptr<Mark> mark = item.GetNonresidentMark(attribute, block)) {
        AddMarkByDigest(*hash_cache_, digest, std::move(mark));
      }
    }
  }
}

OutputItem* OutputArchive::FindUsedItem(uint64_t id) const {
  const auto found = used_.find(id);
  return found == used_.end() ? nullptr : found->second.get();
}

OutputItem* OutputArchive::FindItem(uint64_t id) const {
  const auto found = changed_.find(id);
  return found != changed_.end() ? found->second.get() : FindUsedItem(id);
}

// Gives access to an item that was let go and waits to be written. An id still in use and an
// unknown one are both refused, so a caller cannot reach an item that may still change.
OutputItem& OutputArchive::GetLockedItem(uint64_t id) {
  if (IsUsed(id)) {
    SafeAssertFailed("!IsUsed(itemId)", __FILE__, __LINE__);
    throw MakeInvalidApiUsageErrorForItem(TARVO_ERROR_SITE(kSiteConstant), id);
  }
  const auto found = changed_.find(id);
  if (found == changed_.end()) {
    SafeAssertFailed("IsChanged(itemId)", __FILE__, __LINE__);
    throw MakeInvalidApiUsageErrorForItem(TARVO_ERROR_SITE(kSiteConstant), id);
  }
  return *found->second;
}

std::shared_ptr<OutputItem> OutputArchive::GetItemForUse(uint64_t id) {
  if (IsUsed(id)) return used_.at(id);
  const auto found = changed_.find(id);
  if (found == changed_.end()) return nullptr;
  // Copied before the move, because the iterator may not be used to reach into `changed_` once its
  // node has been taken out.
  std::shared_ptr<OutputItem> item = found->second;
  MoveEntry(changed_, found, used_);
  return item;
}

std::shared_ptr<OutputItem> OutputArchive::GetOrCreateItem(uint64_t id, uint64_t parent_id) {
  // For an item already known, the given parent id is ignored; it counts just for a new one.
  if (std::shared_ptr<OutputItem> item = GetItemForUse(id)) return item;
  auto item = std::make_shared<OutputItemCommon>(*this, id, parent_id, hash_cache_);
  used_.emplace(id, item);
  return item;
}

std::shared_ptr<OutputItem> OutputArchive::CreateItemFromInput(uint64_t id, uint64_t parent_id,
                                                               bool with_children) {
  // An item waiting in `changed_` must be fetched with GetItemForUse instead, or the same id would
  // stand in both maps with two different items.
  if (IsChanged(id)) throw MakeInvalidApiUsageErrorForItem(TARVO_ERROR_SITE(kSiteConstant), id);
  auto item = std::make_shared<OutputItemFromInput>(*this, id, parent_id);
  // Loaded before it is entered, so a load that throws here leaves no half-filled item behind in
  // the map.
  item->PreloadFromItem(parent_id, with_children);
  used_.emplace(id, item);
  return item;
}

// `with_children` matters when the root is first loaded from the input; a root already in one of
// the maps is returned as it is.
ItemHandle OutputArchive::GetRootItem(bool with_children) {
  std::shared_ptr<OutputItem> root = GetItemForUse(kItemIdRoot);
  if (!root) root = CreateItemFromInput(kItemIdRoot, kNoItemId, with_children);
  root_ = root.get();
  return ItemHandle(*this, std::move(root));
}

uint64_t OutputArchive::AllocateItemId() {
  // The last id stays free: it means no item, and a wrap would hand out the root.
  if (last_item_id_ >= kNoItemId - 1) {
    SafeAssertFailed("LastItemId < ITEM_ID_MAX", __FILE__, __LINE__);
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  return ++last_item_id_;
}

void OutputArchive::MarkItemAsFree(OutputItem& item) {
  // An item that was let go must not be flushed later as the current one.
  if (current_item_ == &item) current_item_ = nullptr;
  UpdateMetadataEstimate(&item);
  const uint64_t id = item.GetId();
  const auto found = used_.find(id);
  if (found == used_.end()) {
    // The root may be missing from `used_` here without harm; for other ids that is misuse.
    if (id == kItemIdRoot) return;
    SafeAssertFailed("IsUsed(item->GetId())", __FILE__, __LINE__);
    throw MakeInvalidApiUsageErrorForItem(TARVO_ERROR_SITE(kSiteConstant), id);
  }
  // A count of 1 means the map holds the last reference. While someone else still holds the item
  // it stays in use and can change, so it must not become ready for writing.
  if (found->second.use_count() != 1) return;
  MoveEntry(used_, found, changed_);
}

// Short lists are allocated afresh. From 128 ids on, a kept list is emptied and used again, and
// reserve allocates just when its old capacity is below `count`.
SubitemIds OutputArchive::MakeChildList(size_t count) {
  SubitemIds list;
  if (count >= kSpareChildListIds && !spare_child_lists_.empty()) {
    list = std::move(spare_child_lists_.back());
    spare_child_lists_.pop_back();
    list.clear();
  }
  list.reserve(count);
  return list;
}

// Judges a list by its capacity, not by the ids in it. One that is too small, too large or beyond
// the sixteenth is not moved from, so it remains with the caller.
void OutputArchive::KeepChildList(SubitemIds&& list) {
  if (list.capacity() < kSpareChildListIds || list.capacity() > kSpareChildListMaxIds ||
      spare_child_lists_.size() >= kSpareChildLists) {
    return;
  }
  spare_child_lists_.push_back(std::move(list));
}

void OutputArchive::ReleaseItemHandle(std::shared_ptr<OutputItem>& item) {
  if (!item) return;
  OutputItem* raw = item.get();
  // One reference is the map's and one this handle's, so 2 means no other handle is left. The
  // reference is dropped before Release runs, since MarkItemAsFree moves an item on just when the
  // map holds the sole one.
  const bool last_user = item.use_count() == 2;
  item.reset();
  const auto found = used_.find(raw->GetId());
  if (last_user && found != used_.end() && found->second.get() == raw) raw->Release();
}

void OutputArchive::MemorizeItem(uint64_t id) {
  OutputItem* item = FindUsedItem(id);
  if (item == nullptr) throw MakeInvalidApiUsageErrorForItem(TARVO_ERROR_SITE(kSiteConstant), id);
  item->MarkMemorized();
}

// Empty until the block with the item's record is committed; before that, the position waits in
// `pending_memorized_`.
TinyPosition OutputArchive::GetMemorizedPosition(uint64_t id) const {
  const auto found = memorized_.find(id);
  return found == memorized_.end() ? TinyPosition{} : found->second;
}

// Kind 3 counts the nonresident data of this session alone. For the others the older sessions are
// added: the sizes the sparse pass found, if it succeeded, or else those the input reports.
uint64_t OutputArchive::GetDataSize(uint32_t kind) {
  if (kind == 3) return data_manager_->GetDataSize(kDataKindNonResident);
  const uint64_t own = data_manager_->GetDataSize(kind);
  if (sparse_sizes_.known) return own + sparse_sizes_.by_kind[kind];
  return own + input_.GetDataSize(kind);
}

// The estimate part reads 0 until UpdateMetadataEstimate has run, so IntermediateFlush calls that
// first before it compares the size.
uint64_t OutputArchive::GetPendingMetadataSize() {
  return uint64_t{deduplication_storage_->GetSerializedSize()} + data_manager_->GetUnitsInfoSize() +
         tree_size_estimate_;
}

void OutputArchive::UpdateMetadataEstimate(OutputItem* item) {
  // Zero means not counted yet. The full count is 16 plus each item's estimate and 4 more: two
  // items of 100 and 60 give 16 + 104 + 64 = 184. After that, released items are added one by one,
  // which avoids walking both maps on each release.
  if (tree_size_estimate_ == 0) {
    uint64_t estimate = 16;
    for (const auto* set : {&changed_, &used_}) {
      for (const auto& entry : *set) estimate += entry.second->ComputeMetadataSizeEstimate() + 4;
    }
    tree_size_estimate_ = static_cast<uint32_t>(std::min<uint64_t>(estimate, UINT32_MAX));
  }
  if (item != nullptr) tree_size_estimate_ += item->ComputeMetadataSizeEstimate();
}

void OutputArchive::SetCurrentItem(OutputItem& item) {
  // Writing on to the same item must not close its open attribute, so a flush is considered just
  // when the item changes.
  if (current_item_ == &item) return;
  if (current_item_ != nullptr) MaybeIntermediateFlush();
  current_item_ = &item;
}

void OutputArchive::MaybeIntermediateFlush() {
  // The member is cleared before the call, so a failing flush does not leave the item behind as
  // current.
  if (OutputItem* current = std::exchange(current_item_, nullptr)) current->FlushNonresident();
  // Two limits lead to a flush: units queued in the data manager, which do not count while a
  // broken session is being rewritten, and the size of the metadata waiting in memory.
  if (!metadata_only_ && data_manager_->GetQueuedUnitCount() >= GetFlushUnitLimit()) {
    IntermediateFlush(false);
    return;
  }
  if (GetPendingMetadataSize() >= kIntermediateFlushThreshold) IntermediateFlush(false);
}

// A root that was let go comes first: the items its released children hold are out of reach of a
// flush from any open item below it and would wait for the save, all in one record that outgrows
// a metadata unit (an appending caller lets the root go as soon as it has added a child). Flushed
// from an open item instead, the estimate never shrank and every later release flushed again.
OutputItem* OutputArchive::FindFlushRoot() const {
  if (const auto root = changed_.find(kItemIdRoot); root != changed_.end() && !used_.empty()) {
    return root->second.get();
  }
  // The maps are ordered by id, so this is the lowest id in use; a released item is picked when
  // none is in use.
  if (!used_.empty()) return used_.begin()->second.get();
  if (!changed_.empty()) return changed_.begin()->second.get();
  return nullptr;
}

void OutputArchive::TraceStatistics(const char* when) {
  const std::string line = std::string("IntermediateFlush. ") + when +
                           ": count_in_use = " + std::to_string(used_.size()) +
                           " count_changed = " + std::to_string(changed_.size()) +
                           " size:" + std::to_string(GetPendingMetadataSize());
  TraceAnsiText(1, 0x17, 0, line.c_str());
}

std::string OutputArchive::DumpUsedItems() const {
  constexpr size_t kDumpedItems = 22;
  constexpr uint32_t kCommonAttribute = 16;
  constexpr uint32_t kUidAttribute = 193;
  std::string dump;
  size_t listed = 0;
  // Goes from the highest id down, so the dump shows the latest items in use, 22 at the most.
  for (auto it = used_.rbegin(); it != used_.rend() && listed < kDumpedItems; ++it, ++listed) {
    dump += "id = " + std::to_string(it->first);
    for (const ResidentRecord& record : it->second->GetResidentAttributes()) {
      // The record starts with its attribute id in little-endian order; the text begins behind the
      // resident header.
      const uint32_t id = GetLittleEndian<uint32_t>(record.data());
      if (id != kCommonAttribute && id != kUidAttribute) continue;
      dump += id == kCommonAttribute ? " item_common: " : " uid: ";
      // UTF-16 text, one byte per unit: the low byte; a NUL unit ends it.
      for (size_t at = kResidentHeaderBytes; at + 1 < record.size(); at += 2) {
        if (record[at] == 0 && record[at + 1] == 0) break;
        dump += static_cast<char>(record[at]);
      }
    }
    dump += "\n";
  }
  return dump;
}

void OutputArchive::IntermediateFlush(bool flush_files) {
  // Marks resolve once: an open attribute's units must be written before the tree is.
  if (OutputItem* current = std::exchange(current_item_, nullptr)) current->FlushNonresident();
  OutputItem* root = FindFlushRoot();
  if (!metadata_only_) {
    (void)data_manager_->Flush(false);
    // Thrown before any metadata is written, so the tree does not refer to units that failed to
    // reach the file.
    ThrowIfError(data_manager_->GetError());
    // The hashes are data too and go into a stream of their own, which is why a second flush
    // follows.
    if (root != nullptr) FlushUpdatedHashes(*root);
    (void)data_manager_->Flush(flush_files);
    ThrowIfError(data_manager_->GetError());
    data_manager_->ResetQueuedUnitCount();
  }
  // The first flush of a session opens it; the tree below needs the writer.
  if (!metadata_writer_) StartSession();
  UpdateMetadataEstimate(nullptr);
  if (GetPendingMetadataSize() > kStatisticsDumpSize) {
    TraceAnsiText(1, 0x17, 0, DumpUsedItems().c_str());
  }
  TraceStatistics("Before");
  if (root != nullptr) WriteIntermediateTree(*root, flush_files);
  UpdateMetadataEstimate(nullptr);
  TraceStatistics("After");
  // Zero marks the count as out of date, so the next update counts the items that are left after
  // this flush.
  tree_size_estimate_ = 0;
  current_item_ = nullptr;
}

void OutputArchive::WriteIntermediateTree(OutputItem& root, bool flush_files) {
  if (root.GetId() != kItemIdRoot || IsUsed(kItemIdRoot)) {
    return metadata_writer_->DoMetadataTree(root, true, flush_files);
  }
  // The released root is held while the tree is written, so that its open descendants are put off
  // as under any open parent.
  auto held = changed_.extract(kItemIdRoot);
  used_.insert(std::move(held));
  // A destructor does this so that the root also returns to `changed_` when writing throws. If the
  // root is no longer in `used_`, extract gives an empty node and the insert does nothing.
  struct HandBack {
    ~HandBack() { archive.changed_.insert(archive.used_.extract(kItemIdRoot)); }
    OutputArchive& archive;
  } hand_back{*this};
  metadata_writer_->DoMetadataTree(root, true, flush_files);
}

void OutputArchive::FlushItemData(OutputItem* root) {
  if (!data_manager_->GetError().HasError() && current_item_ != nullptr) {
    try {
      std::exchange(current_item_, nullptr)->FlushNonresident();
    } catch (const Common::Error&) {
      // The manager's error slot tells the rest.
    }
  }
  (void)data_manager_->Flush(false);
  // With no released root there is no tree to write. The error is not thrown here but stays in the
  // manager, where Save reads it.
  if (root == nullptr) return;
  ThrowIfError(data_manager_->GetError());
  FlushUpdatedHashes(*root);
  (void)data_manager_->Flush(true);
  ThrowIfError(data_manager_->GetError());
}

void OutputArchive::FlushUpdatedHashes(OutputItem& root) {
  std::unique_ptr<OutputStream> stream = data_manager_->CreateStream(1, false);
  WriteUpdatedHashes(root, *stream);
  // Both callers flush the data manager next, so the stream is closed first.
  stream->Close();
}

void OutputArchive::WriteUpdatedHashes(OutputItem& top, OutputStream& stream) {
  std::vector<OutputItem*> stack{&top};
  while (!stack.empty()) {
    OutputItem* item = stack.back();
    stack.pop_back();
    const SubitemIds& children = item->Children();
    // Pushed in reverse so that they come off the stack in list order: of 5, 6, 7 the last one
    // pushed is 5, and it is handled first.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      OutputItem* child = FindItem(*it);
      // A child in neither map has no item in memory to visit, for instance because its record was
      // already written.
      if (child == nullptr) continue;
      stack.push_back(child);
    }
    // An item in use may still change, so its hash waits, though its released children are
    // visited. The top item is left out as well.
    if (item != &top && !IsUsed(item->GetId())) item->FlushUpdatedHash(stream);
  }
}

// A root continued from the input stays in use after its last handle lets go, and the tree is only
// written below a root handed back: saved as it was, the session would be lost whole. A root some
// caller still holds could change after its session is finished, so that save is refused before
// anything is written.
void OutputArchive::HandBackRoot() {
  const auto root = used_.find(kItemIdRoot);
  if (root == used_.end()) return;
  // The map's own reference makes 1; more means a caller still holds the root.
  if (root->second.use_count() != 1) {
    SafeAssertFailed("!IsUsed(ITEM_ID_ROOT)", __FILE__, __LINE__);
    throw MakeInvalidApiUsageErrorForItem(TARVO_ERROR_SITE(kSiteConstant), kItemIdRoot);
  }
  // Moves the root to `changed_`, where FlushTree looks for it.
  MarkItemAsFree(*root->second);
}

void OutputArchive::FlushTree() {
  std::shared_ptr<OutputItem> root;
  // Held by a reference of its own, because OnItemMetadataWritten erases the map entry while the
  // tree is still being written.
  if (const auto found = changed_.find(kItemIdRoot); found != changed_.end()) root = found->second;
  if (!metadata_only_) FlushItemData(root.get());
  if (!root) return;
  // No intermediate flush has opened the session yet. During a metadata-only pass the writer must
  // already exist, as StartSession itself is what runs that pass.
  if (!metadata_writer_) {
    if (metadata_only_) {
      SafeAssertFailed("MetadataManager.get()", __FILE__, __LINE__);
    } else {
      StartSession();
    }
    if (!metadata_writer_) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  metadata_writer_->DoMetadataTree(*root, false, true);
}

// The broken session's tree as its records name it: a child id already on the path above it, or a
// chain past `kMaxItemTreeDepth`, is damage that would be written again for good.
void OutputArchive::LoadItemsFromInput(OutputItem& top) {
  struct BrokenTree {
    struct Frame {
      OutputItem* item;
      std::unique_ptr<ItemIdEnumerator> ids;
    };
    using Step = ItemTreeStep<Frame>;
    OutputArchive& archive;
    // The ids from the top down to the open frame. With 5 and then 9 open, a child 5 under 9 fails
    // to insert and is reported as damage instead of being followed in a circle.
    std::set<uint64_t> path;

    Step Next(Frame& frame, size_t depth) {
      const uint64_t id = frame.ids->NextId();
      if (id == kNoItemId) return Step::Leave();
      if (id == kItemIdRoot || depth + 1 >= kMaxItemTreeDepth || !path.insert(id).second) {
        throw MakeMetadataCorruptedErrorForItem(TARVO_ERROR_SITE(kSiteConstant), id);
      }
      // Loaded without its children, which AddChild enters one by one as the walk names them. The
      // raw pointer stays valid because the map keeps the item.
      OutputItem* child = archive.CreateItemFromInput(id, frame.item->GetId(), false).get();
      frame.item->AddChild(id);
      return Step::Enter({child, archive.input_.CreateItemIdSetEnumerator(id)});
    }
    void Leave(Frame& frame, size_t) {
      // Taken off the path before the item is let go, after its whole subtree was visited, so
      // children reach `changed_` before their parent.
      path.erase(frame.item->GetId());
      archive.MarkItemAsFree(*frame.item);
    }
  } tree{*this, {top.GetId()}};
  WalkItemTree(BrokenTree::Frame{&top, input_.CreateItemIdSetEnumerator(top.GetId())}, tree);
}

// The order of the records matters: first the marker that withdraws a dropped last block, then the
// section that repeats a broken session, and then the start of the new session.
void OutputArchive::StartSession() {
  metadata_writer_ = std::make_unique<MetadataManager>(*this, *metadata_manager_, *data_manager_);
  if (input_tail_state_ == kTailDroppedLast) metadata_writer_->DoRevertLastBlock();
  const SessionLoad input_result = input_.GetPreloadSessionResult();
  if (input_result == SessionLoad::kBroken) {
    // The broken session's items are written again, as a synchronisation section of their own.
    metadata_only_ = true;
    // The handle ends with this statement, but the archive's map still keeps the item, so the raw
    // pointer stays good.
    OutputItem* root = GetRootItem(false).get();
    LoadItemsFromInput(*root);
    metadata_writer_->DoStartSynchro();
    std::shared_ptr<OutputItem> held =
        changed_.count(kItemIdRoot) ? changed_[kItemIdRoot] : used_[kItemIdRoot];
    metadata_writer_->DoMetadataTree(*held, false, true);
    metadata_only_ = false;
    metadata_writer_->DoInvalidateItems();
    metadata_writer_->DoSynchro(input_.GetLastItemId());
  }
  metadata_writer_->DoStart(environment_.now_milliseconds(),
                            GetTimeZoneBiasMinutes(environment_.time_zone_bias_milliseconds()),
                            SparseMap::IsSparseQuerySupported());
  // The unfinished session's invalidations are repeated right behind the start, before any item of
  // the new session.
  if (input_result == SessionLoad::kUnfinished) metadata_writer_->DoInvalidateItems();
}

std::optional<BlockSparser::Result> OutputArchive::Sparse() {
  // Freeing space is an extra, so a failure is traced and reported as an empty result, and the
  // save goes on without it.
  try {
    if (sparser_ == nullptr || input_.GetInputDataStreamManager() == nullptr) {
      throw MakeNotSupportedError(TARVO_ERROR_SITE(kSiteConstant));
    }
    (void)metadata_manager_->Flush(false);
    return sparser_->Sparse(*this, input_);
  } catch (const Common::Error& error) {
    TraceError(3, error);
    return std::nullopt;
  }
}

// With `commit` set, the tree is written first and a session is opened if it is needed. Without
// it, a session already open is just closed, and nothing is written if none was started.
void OutputArchive::Save(bool commit) {
  Common::Error data_error;
  bool sparse = false;
  if (commit) {
    HandBackRoot();
    try {
      FlushTree();
    } catch (const Common::Error& error) {
      // A failed data write is thrown once the session is finished.
      if (!data_manager_->GetError().HasError()) throw;
    }
    data_error = data_manager_->GetError();
    const SessionLoad input_result = input_.GetPreloadSessionResult();
    // Space is freed just when something old may have become unused: an unfinished or broken input
    // session, or invalidated items. Save mode 1 is needed too, and the data must have been
    // written without error.
    sparse = !data_error.HasError() && GetSaveMode() == 1 &&
             (input_result == SessionLoad::kUnfinished || input_result == SessionLoad::kBroken ||
              invalidation_.IsModified());
    // FlushTree opens no session when there is no root to write. The invalidations alone still
    // have to be recorded, and that takes a writer.
    if (!metadata_writer_ && invalidation_.IsModified()) StartSession();
  }
  if (metadata_writer_) {
    metadata_writer_->DoInvalidateItems();
    metadata_writer_->DoLinks();
    metadata_writer_->DoKeyValueStorage();
    if (sparse) {
      const std::optional<BlockSparser::Result> result = Sparse();
      // Set before DoStreamSizes in both outcomes, because GetDataSize chooses by it between the
      // sparse pass's sizes and the input's.
      sparse_sizes_.known = result.has_value();
      if (result)
        std::copy(std::begin(result->sizes), std::end(result->sizes), sparse_sizes_.by_kind);
      metadata_writer_->DoStreamSizes();
      if (result && result->freed) {
        // When space was really freed, the block with the new sizes is ended and the data flushed
        // before the unit list and the finish are written.
        metadata_writer_->DoEndMetadataBlock();
        (void)data_manager_->Flush(true);
      }
    } else {
      metadata_writer_->DoStreamSizes();
    }
    metadata_writer_->DoUnitInfo();
    metadata_writer_->DoFinish(last_item_id_, commit);
    // Dropped so that a later flush or save opens a session of its own.
    metadata_writer_.reset();
  }
  ThrowIfError(data_error);
}

// Takes a written item out of memory and notes where its record went. An `offset` of
// kInvalidBlockOffset means there is no position to note, and a memorized item must have one. The
// root may be missing from `changed_` here; any other missing id is reported.
void OutputArchive::OnItemMetadataWritten(uint64_t id, uint64_t offset) {
  const auto found = changed_.find(id);
  if (found != changed_.end()) {
    // Reads the item's attributes, so it has to run before the entry is erased.
    KeepOldDataInUse(*found->second);
    if (found->second->IsMemorized()) {
      TARVO_SAFE_ASSERT(offset != kInvalidBlockOffset);
      pending_memorized_.emplace_back(id, static_cast<uint32_t>(offset));
    }
    // The item's child list is taken for reuse just when nobody else holds the item, as a holder
    // could still read it.
    if (found->second.use_count() == 1) KeepChildList(std::move(found->second->Children()));
    changed_.erase(found);
  } else if (id != kItemIdRoot) {
    SafeAssertFailed("IsChanged(itemId)", __FILE__, __LINE__);
  }
  if (offset != kInvalidBlockOffset) {
    link_helper_->AddPendingLinkage(id, static_cast<uint32_t>(offset));
  }
}

// Notes which ranges of the older data the new items still point at, as with data found again by
// deduplication. Nothing is noted when no sparse pass can follow.
void OutputArchive::KeepOldDataInUse(OutputItem& item) {
  const InputStreamManager* input_data = input_.GetInputDataStreamManager();
  if (sparser_ == nullptr || input_data == nullptr || GetSaveMode() != 1) return;
  // A continued item's parts are its input item's, which the sparse pass walks itself.
  if (dynamic_cast<OutputItemFromInput*>(&item) != nullptr) return;
  const uint64_t old_end = input_data->GetDataEnd();
  for (const NonresidentAttribute& attribute : item.GetNonresidentAttributes()) {
    for (const NonresidentPart& part : attribute.parts) {
      // A part whose marks never resolved is left out of the item's record as well.
      if (!part.begin || !part.end || !part.begin->IsValid() || !part.end->IsValid()) continue;
      const uint64_t begin = part.begin->GetUnitOffset();
      const uint64_t size = GetMarkDistance(part.begin.get(), part.end.get());
      // Parts that start at or behind the old end belong to this session. With an old end of
      // 1000000, a part at 400000 is noted and one at 1000000 is not. A distance of all ones is no
      // usable size and is left out.
      if (begin < old_end && size != ~uint64_t{0}) old_data_in_use_.emplace_back(begin, size);
    }
  }
}

// Called once the block's offset is known: offsets noted while its records were written now become
// full positions. An item memorized in an earlier block gets its newer position.
void OutputArchive::CommitPendingLinkage(uint64_t block_offset) {
  link_helper_->CommitBlockLinkage(block_offset);
  for (const auto& [id, offset] : pending_memorized_) memorized_[id] = {block_offset, offset};
  pending_memorized_.clear();
}

}  // namespace ArchiveApi
