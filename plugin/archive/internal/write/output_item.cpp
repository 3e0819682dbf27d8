/*
 * Collects what an archive item writes: resident records, links, child ids and nonresident data.
 * Nonresident bytes go to a sub-stream first and are cut into blocks; a full block's digest is
 * looked for in the base input item and then in the session's hash cache, and on a match its bytes
 * are taken back and the part points at the older data. Parts stay open until their end is known,
 * then FlushUpdatedHash writes the digests with the part positions, so the data must be flushed
 * before it. Items of a continued archive take their content from an input item and refuse editing
 * calls.
 */
#include "plugin/archive/internal/write/output_item.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/internal/write/output_archive.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x6C3A9E15F40B72D8;
// One kind byte followed by the four-byte attribute id, as StartNonresidentAttribute writes them.
constexpr uint32_t kNonresidentHeaderBytes = 5;
// Both this value and the one below it mean that no limit is set; WriteNonResidentAttribute skips
// its check for either.
constexpr uint64_t kQuotaNone = ~uint64_t{0};
constexpr uint64_t kQuotaNoneToo = ~uint64_t{0} - 1;
// An input block smaller than this does not set the size at which new data is cut; see
// AdvanceInputBlock.
constexpr uint32_t kSmallInputBlock = 8192;

// The start of the unit after the wrapped mark's unit: the end of a part written to a sub-stream.
class EmulateSummEndMark : public Mark {
 public:
  explicit EmulateSummEndMark(std::unique_ptr<Mark> mark) : mark_(std::move(mark)) {}
  bool IsValid() override { return mark_->IsValid(); }
  // Worked out on each call, not stored, so the mark may be made while the unit is still open. A
  // unit at 1000 with size 200 ends at 1200.
  uint64_t GetUnitOffset() override { return mark_->GetUnitOffset() + mark_->GetUnitSize(); }
  // An end is only a position between units, so it has no size or inner offset to give.
  uint32_t GetUnitSize() override {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  uint32_t GetOffsetInUnit() override {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  std::unique_ptr<Mark> Clone() override {
    return std::make_unique<EmulateSummEndMark>(mark_->Clone());
  }

 private:
  std::unique_ptr<Mark> mark_;
};

// The end of a part that reuses a block found by its digest: past the block's own unit, and past
// the unit this item's sub-stream stood in once that is written (a block of this session may run
// on into later units). A session that has written no unit of its own before the part has only
// the block's unit to end it.
class ReusedBlockEndMark : public Mark {
 public:
  ReusedBlockEndMark(std::unique_ptr<Mark> block, std::unique_ptr<Mark> current)
      : block_(std::move(block)), current_(std::move(current)) {}
  bool IsValid() override { return block_->IsValid(); }
  uint64_t GetUnitOffset() override {
    // Example: a block unit at 1000 of size 200 and a current unit at 5000 of size 300 give 1200
    // and 5300, and the part ends at 5300.
    const uint64_t block_end = block_->GetUnitOffset() + block_->GetUnitSize();
    if (!current_->IsValid()) return block_end;
    return std::max(block_end, current_->GetUnitOffset() + current_->GetUnitSize());
  }
  uint32_t GetUnitSize() override {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  uint32_t GetOffsetInUnit() override {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  std::unique_ptr<Mark> Clone() override {
    return std::make_unique<ReusedBlockEndMark>(block_->Clone(), current_->Clone());
  }

 private:
  std::unique_ptr<Mark> block_;
  std::unique_ptr<Mark> current_;
};

// A record is a little-endian u32 id, a u16 value size and then the value, so it must hold at
// least its header before either reader is used.
uint32_t RecordId(const ResidentRecord& record) { return GetLittleEndian<uint32_t>(record.data()); }

uint16_t RecordSize(const ResidentRecord& record) {
  return GetLittleEndian<uint16_t>(record.data() + 4);
}

// Attributes 1 and 5 are never hashed.
bool IsUnhashedAttribute(uint32_t id) { return (id & ~uint32_t{4}) == 1; }

// Starts the context afresh as well, so the caller can hash the next block without another
// Md5Init.
Digest FinishDigest(Md5Context& context) {
  uint8_t digest[kMd5DigestBytes];
  Md5Final(digest, context);
  Md5Init(context);
  Digest result;
  std::memcpy(result.data(), digest, result.size());
  return result;
}

// Takes over the id, parts and key points; the copy then grows its own lists, apart from the
// source's.
NonresidentAttributes CopyAttributes(const NonresidentAttributes& source) {
  NonresidentAttributes copy;
  for (const NonresidentAttribute& attribute : source) {
    NonresidentAttribute& added = copy.emplace_back();
    added.id = attribute.id;
    added.parts = attribute.parts;
    added.key_points = attribute.key_points;
  }
  return copy;
}

// The report may return, so the throw is what ends the call. Being noreturn, it can also be the
// whole body of a function that has a result.
[[noreturn]] void RefuseUsage(const char* expression) {
  SafeAssertFailed(expression, __FILE__, __LINE__);
  throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
}

}  // namespace

// Renumbering.

template <typename Self>
auto* Bounds::FindEntry(Self& bounds, uint64_t old_id) {
  // Each run is ascending by old id and holds at least one entry, because AddRenumbered creates a
  // run with its first entry and appends only larger ids.
  for (auto& run : bounds.runs_) {
    // Most runs lie apart from the id: no search.
    if (old_id < run.front().first || old_id > run.back().first) continue;
    // The range test above rules out the end iterator, so the result can be read at once. In a run
    // of 10 and 20, the id 15 finds 20, fails the equality test and the search goes on.
    const auto found = std::lower_bound(
        run.begin(), run.end(), old_id,
        [](const std::pair<uint64_t, uint64_t>& entry, uint64_t id) { return entry.first < id; });
    if (found->first == old_id) return &found->second;
  }
  const auto other = bounds.others_.find(old_id);
  return other == bounds.others_.end() ? nullptr : &other->second;
}

// Keeps mostly ascending ids in a few sorted runs. Ids 5, 9, 7, 8 give the runs 5, 9 and 7, 8, if
// the run limit allows two. An id already present gets its new value in place.
void Bounds::AddRenumbered(uint64_t old_id, uint64_t new_id) {
  if (uint64_t* entry = FindEntry(*this, old_id)) {
    *entry = new_id;
  } else if (!runs_.empty() && runs_.back().back().first < old_id) {
    runs_.back().emplace_back(old_id, new_id);
  } else if (runs_.size() < kMaxRuns) {
    runs_.emplace_back().emplace_back(old_id, new_id);
  } else {
    // Reached when the runs are used up and the id is not above the last one. Later ids that are
    // above it still extend the last run.
    others_.emplace(old_id, new_id);
  }
}

// On false, new_id keeps whatever the caller had put in it.
bool Bounds::FindRenumbered(uint64_t old_id, uint64_t& new_id) const {
  const uint64_t* entry = FindEntry(*this, old_id);
  if (entry == nullptr) return false;
  new_id = *entry;
  return true;
}

// Common to both kinds of item.

void OutputItem::AddChild(uint64_t id) {
  // Either id would close a loop in the tree: the item under itself, or the root under one of its
  // descendants.
  if (id == id_ || id == kItemIdRoot) {
    throw MakeInvalidApiUsageErrorForItem(TARVO_ERROR_SITE(kSiteConstant), id);
  }
  children_.push_back(id);
}

void OutputItem::AddLink(uint64_t link_id, uint16_t policy) {
  // Either would silently replace a link or point one at the root.
  if (links_.count(policy) != 0) RefuseUsage("Links.end() == Links.find(policy)");
  if (link_id == kItemIdRoot) RefuseUsage("linkId != ITEM_ID_ROOT");
  links_[policy] = link_id;
  // Zero stands for "not computed"; whatever changes the links, records, parts or hash record has
  // to put it back.
  metadata_size_estimate_ = 0;
}

// An id without a record is no error. Callers use this to replace a value, because writing a
// resident attribute appends to it.
void OutputItem::ResetResidentAttribute(uint32_t id) {
  const auto found = std::find_if(resident_.begin(), resident_.end(),
                                  [id](const ResidentRecord& r) { return RecordId(r) == id; });
  if (found != resident_.end()) resident_.erase(found);
  // A later value must not be read through the old value's key.
  deduplicated_references_.erase(id);
  metadata_size_estimate_ = 0;
}

// Moves the values whose id carries the kDeduplicatedResident bit into the key-value storage,
// without their header, and keeps the returned key by id. An id that has a key is skipped, so
// repeated calls store nothing twice.
void OutputItem::DeduplicateResidentAttributes() {
  for (const ResidentRecord& record : *records_) {
    const uint32_t id = RecordId(record);
    if ((id & kDeduplicatedResident) == 0 || deduplicated_references_.count(id) != 0) continue;
    const KeyTypes::Value value(record.begin() + kResidentHeaderBytes, record.end());
    // The right side is evaluated before the map entry is made, so a throwing AddValue leaves no
    // empty key that would pass for a stored one.
    deduplicated_references_[id] = archive_.GetKeyValueStorage().AddValue(value);
  }
}

// Builds the whole table in the caller's buffer, dropping what was there, and writes it in one
// call: a u32 record count, then the records. A deduplicated record keeps its id but carries the
// key as its value, with the key's length as its size.
void OutputItem::WriteResidentAttributes(RandomOutputStream& stream, std::vector<uint8_t>& table) {
  // Gives every flagged record a key, which the lookup with at() below relies on.
  DeduplicateResidentAttributes();
  table.resize(4);
  PutLittleEndian(table.data(), records_->size(), 4);
  for (const ResidentRecord& record : *records_) {
    const uint32_t id = RecordId(record);
    if ((id & kDeduplicatedResident) == 0) {
      table.insert(table.end(), record.begin(), record.end());
      continue;
    }
    uint8_t head[kResidentHeaderBytes];
    PutLittleEndian(head, id, 4);
    PutLittleEndian(head + 4, kDigestBytes, 2);
    table.insert(table.end(), head, head + sizeof(head));
    const KeyTypes::Key& key = deduplicated_references_.at(id);
    table.insert(table.end(), key.begin(), key.end());
  }
  if (stream.Write(table.data(), static_cast<uint32_t>(table.size())) != table.size()) {
    throw MakeWriteError(TARVO_ERROR_SITE(kSiteConstant), {});
  }
}

// Example: one link, no records, one attribute with two parts and one key point, and no hash
// record give 24 + 52 + 8 + (60 + 8) + 4 = 156. Deduplicated values count at full length, though
// the table holds only their keys.
uint32_t OutputItem::ComputeMetadataSizeEstimate() {
  if (metadata_size_estimate_ != 0) return metadata_size_estimate_;
  uint64_t size = 24 + 52 * links_.size() + 8;
  for (const ResidentRecord& record : *records_) size += record.size();
  for (const NonresidentAttribute& attribute : GetNonresidentAttributes()) {
    size += 20 * (attribute.parts.size() + attribute.key_points.size()) + 8;
  }
  size += GetHashMark() != nullptr ? 16 : 4;
  // The sum is kept in 64 bits and capped, so a huge item reports the largest value instead of a
  // small wrapped one.
  metadata_size_estimate_ = static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX));
  return metadata_size_estimate_;
}

// Items of this session.

OutputItemCommon::OutputItemCommon(OutputArchive& archive, uint64_t id, uint64_t parent_id,
                                   std::weak_ptr<HashCache> hash_cache)
    : OutputItem(archive, id, parent_id), hash_cache_(std::move(hash_cache)) {
  Md5Init(digest_);
}

OutputItemCommon::~OutputItemCommon() = default;

ItemHandle OutputItemCommon::CreateSubitem() {
  const uint64_t id = archive_.AllocateItemId();
  children_.push_back(id);
  return ItemHandle(archive_, archive_.GetOrCreateItem(id, id_));
}

// Only policy 1 takes the source as base for block reuse. No link is recorded here, unlike in
// CreateLinkedSubitem.
ItemHandle OutputItemCommon::CreateDataDrivenDerivedSubItem(uint64_t source_id, uint16_t policy) {
  ItemHandle item = CreateSubitem();
  if (policy == 1) {
    static_cast<OutputItemCommon&>(*item).DeriveFrom(
        archive_.GetUsedInputArchive().GetItem(source_id, kNoItemId));
  }
  return item;
}

ItemHandle OutputItemCommon::CreateLinkedSubitem(uint64_t link_id, uint16_t policy) {
  ItemHandle item = CreateSubitem();
  static_cast<OutputItemCommon&>(*item).LinkTo(link_id, policy);
  return item;
}

// A missing or partly broken source is passed over without an error; the item then has no input
// blocks to compare with and stores its data in the ordinary way.
void OutputItemCommon::DeriveFrom(std::shared_ptr<InputItem> source) {
  if (source && !source->IsPartiallyBroken()) base_input_item_ = std::move(source);
}

void OutputItemCommon::LinkTo(uint64_t link_id, uint16_t policy) {
  // A stored target is taken from its record: the link record needs its position and the new
  // item shares its data. This session's items are the output's own.
  const bool stored = !archive_.GetLinkHelper().IsNewItem(link_id);
  InputArchive& input = archive_.GetUsedInputArchive();
  // Policy 1 also makes the target the base whose blocks can be reused; with another policy only
  // the link is recorded.
  if (policy == 1) {
    DeriveFrom(stored ? input.FindStoredItem(link_id) : input.GetItem(link_id, kNoItemId));
  }
  AddLink(link_id, policy);
  if (stored) input.GetLinkSupport().IsNewItem(link_id);
}

// Appends to the value under this id, or starts it. Three bytes followed by two give one record
// with a size field of 5. To replace a value, reset the attribute first.
void OutputItemCommon::WriteResidentAttribute(uint32_t id, const void* data, uint32_t length) {
  auto found = std::find_if(resident_.begin(), resident_.end(),
                            [id](const ResidentRecord& r) { return RecordId(r) == id; });
  const size_t old_size = found == resident_.end() ? 0 : RecordSize(*found);
  // Added in 64 bits, so a large length cannot wrap round to a size that passes the limit.
  const uint64_t size = uint64_t{old_size} + length;
  // The record's u16 size could only hold a truncated length.
  if (size > kMaxResidentValueBytes) {
    throw MakeBlockTooBigError(TARVO_ERROR_SITE(kSiteConstant),
                               static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX)));
  }
  // Taken first: `data` may lie in a record that the change moves.
  const auto* bytes = static_cast<const uint8_t*>(data);
  const ResidentRecord appended(bytes, bytes + length);
  if (found == resident_.end()) {
    resident_.emplace_back(kResidentHeaderBytes);
    // Adding a record can move the vector's storage, so the iterator from the search is replaced
    // before use.
    found = std::prev(resident_.end());
    PutLittleEndian(found->data(), id, 4);
  }
  found->resize(kResidentHeaderBytes + size);
  PutLittleEndian(found->data() + 4, size, 2);
  std::copy(appended.begin(), appended.end(), found->begin() + kResidentHeaderBytes + old_size);
  // The key belongs to the shorter value; without this, DeduplicateResidentAttributes would skip
  // the id and the table would name the old content.
  deduplicated_references_.erase(id);
  metadata_size_estimate_ = 0;
}

// Kind 1 is nonresident; every other kind is handled as resident.
void OutputItemCommon::ResetAttribute(uint32_t id, uint32_t kind) {
  if (kind == 1) {
    ResetNonresidentAttribute(id);
  } else {
    ResetResidentAttribute(id);
  }
}

void OutputItemCommon::AppendAttribute(uint32_t id, uint32_t kind) {
  // Nothing is needed for resident attributes, since writing to them appends anyway.
  if (kind == 1) AppendNonresidentAttribute(id);
}

void OutputItemCommon::Close() {
  if (closed_) return;
  // Set before the work, so a Close that throws is not repeated by the one in Release.
  closed_ = true;
  DeduplicateResidentAttributes();
  ClosePreviousNonresidentPart();
  archive_.MaybeIntermediateFlush();
}

// Errors of the library's own type are traced and not passed on, and the item is still marked
// free. Exceptions of other types leave before that happens.
void OutputItemCommon::Release() {
  try {
    Close();
  } catch (const Common::Error& error) {
    TraceError(4, error);
  }
  archive_.MarkItemAsFree(*this);
}

// The begin mark is given out only when the end mark is valid too, because a reader needs the
// record's length as well as its place. The item keeps ownership.
Mark* OutputItemCommon::GetHashMark() {
  if (hash_end_mark_ && hash_end_mark_->IsValid()) return hash_begin_mark_.get();
  return nullptr;
}

// Requires both marks to exist, that is, a FlushUpdatedHash that wrote a record. The length has to
// fit the 32-bit result.
uint32_t OutputItemCommon::GetHashRawSize() {
  if (!hash_begin_mark_ || !hash_end_mark_) {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  const uint64_t size = GetMarkDistance(hash_begin_mark_.get(), hash_end_mark_.get());
  if (size > UINT32_MAX) throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  return static_cast<uint32_t>(size);
}

Common::Error OutputItemCommon::DataStreamError() {
  return archive_.GetDataStreamManager().GetError();
}

// Nonresident attributes.

OutputStream& OutputItemCommon::GetItemStream() {
  if (!item_stream_) {
    item_stream_ = archive_.GetDataStreamManager().CreateStream(kDataKindNonResident, true);
    // Runs once for each stream opened, so the archive knows which item holds the open one.
    archive_.SetCurrentItem(*this);
  }
  return *item_stream_;
}

// Begins a block at the sub-stream's present position. It needs an open sub-stream and has to
// follow any header, or the first part would begin on the header bytes.
void OutputItemCommon::ResetBlock() {
  last_data_size_ = 0;
  Md5Init(digest_);
  block_start_mark_ = current_sub_stream_->CreateMark();
}

// Opens a sub-stream with the attribute's header and decides how its data is cut: by the base
// item's blocks when it has digests for this id, otherwise by the archive's block size.
void OutputItemCommon::StartNonresidentAttribute(uint32_t id) {
  TARVO_SAFE_ASSERT(nonresident_.empty() || nonresident_.back().id != id);
  current_sub_stream_ = GetItemStream().CreateSubStream();
  // The attribute being written is the last in the list; the part and block code below works on
  // nonresident_.back() throughout.
  nonresident_.emplace_back().id = id;
  // The state tells how the last part will end: 0 for no open part, 1 for unhashed data, 2 for
  // newly stored hashed blocks, 3 for blocks of the base item, 4 for a block from the cache. With
  // no part yet, the 1 has nothing to close.
  open_part_state_ = 1;
  uint8_t header[kNonresidentHeaderBytes] = {kNonresidentHeaderKind};
  PutLittleEndian(header + 1, id, 4);
  if (current_sub_stream_->Write(header, sizeof(header)) != sizeof(header)) {
    throw MakeWriteError(TARVO_ERROR_SITE(kSiteConstant), DataStreamError());
  }
  ResetBlock();
  data_written_ = false;
  current_block_size_ = archive_.GetHashBlockSize();
  pending_key_points_.clear();
  input_attribute_ = nullptr;
  if (base_input_item_ && base_input_item_->IsHashAvailable()) {
    input_attribute_ = base_input_item_->FindAttributeHash(id);
    if (input_attribute_ != nullptr) {
      input_block_index_ = 0;
      // A lone block is also the last one and may be a short tail, so its size is not followed.
      // Cutting at the old sizes is what lets unchanged blocks give the old digests.
      if (input_attribute_->GetCount() >= 2) current_block_size_ = input_attribute_->GetSize(0);
    }
  }
  metadata_size_estimate_ = 0;
}

// Reopens a finished attribute in a new sub-stream, without a second header, or starts it if the
// id is new. The previous attribute must have been finished, as there is one current sub-stream.
void OutputItemCommon::AppendNonresidentAttribute(uint32_t id) {
  if (current_sub_stream_) RefuseUsage("!CurrentSubStream.get()");
  const auto found = std::find_if(nonresident_.begin(), nonresident_.end(),
                                  [id](const NonresidentAttribute& a) { return a.id == id; });
  if (found == nonresident_.end()) {
    StartNonresidentAttribute(id);
    return;
  }
  current_sub_stream_ = GetItemStream().CreateSubStream();
  ResetBlock();
  data_written_ = false;
  metadata_size_estimate_ = 0;
  current_block_size_ = archive_.GetHashBlockSize();
  // Brings the attribute to the last place, where the writing code expects it. The order of
  // attributes changes, which is why digests refer to them by id.
  std::swap(*found, nonresident_.back());
}

void OutputItemCommon::ResetNonresidentAttribute(uint32_t id) {
  const auto found = std::find_if(nonresident_.begin(), nonresident_.end(),
                                  [id](const NonresidentAttribute& a) { return a.id == id; });
  if (found == nonresident_.end()) return;
  // The attribute being written keeps its open part and sub-stream.
  if (current_sub_stream_ && &*found == &nonresident_.back()) {
    RefuseUsage("attribute being written");
  }
  nonresident_.erase(found);
  // Digests of a removed attribute must go too: FlushUpdatedHash gives up the digests of all
  // attributes when one part cannot be found.
  const auto hashed = std::find_if(updated_hash_.begin(), updated_hash_.end(),
                                   [id](const UpdatedHash& h) { return h.id == id; });
  if (hashed != updated_hash_.end()) updated_hash_.erase(hashed);
  metadata_size_estimate_ = 0;
}

// Writing another id finishes the attribute before it, so the data of two attributes cannot be
// interleaved by plain writes.
void OutputItemCommon::WriteNonResidentAttribute(uint32_t id, const void* data, uint32_t length) {
  const uint64_t quota = archive_.GetQuota();
  // Compares what is already stored and does not add `length`, so a single call can carry the size
  // past the quota; the next one is refused.
  if (quota != kQuotaNone && quota != kQuotaNoneToo && quota < archive_.GetDataSize(0)) {
    throw MakeQuotaExceededError(TARVO_ERROR_SITE(kSiteConstant));
  }
  if (nonresident_.empty() || nonresident_.back().id != id) {
    if (!nonresident_.empty()) {
      // Attributes without a stream were derived or already flushed. A plain write of another id
      // is refused then; AppendNonresidentAttribute opens a stream again.
      if (!item_stream_) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
      if (!FinishNonresidentAttribute()) {
        throw MakeWriteError(TARVO_ERROR_SITE(kSiteConstant), DataStreamError());
      }
    } else {
      TARVO_SAFE_ASSERT(!item_stream_);
    }
    StartNonresidentAttribute(id);
  }
  // A finished attribute continues only through `AppendAttribute`.
  if (!current_sub_stream_) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  // Done before the bytes go out, so the key point's mark stands where this data begins.
  RecordPendingKeyPoint();
  const auto* bytes = static_cast<const uint8_t*>(data);
  // With a block size of 100 and 60 bytes pending, 250 new bytes are taken as 40, 100 and 100, and
  // 10 are left. The block size is read anew each round, since completing a block can change it.
  while (length > 0 && last_data_size_ + length >= current_block_size_) {
    const uint32_t take = current_block_size_ - last_data_size_;
    WriteChecked(bytes, take);
    bytes += take;
    length -= take;
    CompleteHashBlock(true);
  }
  if (length > 0) WriteChecked(bytes, length);
}

void OutputItemCommon::WriteChecked(const uint8_t* data, uint32_t size) {
  TARVO_SAFE_ASSERT(last_data_size_ < archive_.GetHashBlockSize());
  const uint32_t written = current_sub_stream_->Write(data, size);
  if (written != size) {
    // Takes back a partial write, so the sub-stream, last_data_size_ and the digest still agree on
    // what the block holds.
    current_sub_stream_->Truncate(written);
    throw MakeWriteError(TARVO_ERROR_SITE(kSiteConstant), DataStreamError());
  }
  Md5Update(digest_, data, size);
  last_data_size_ += size;
}

// Turns the announced key point into a mark if it lies more than kKeyPointDistance past the last
// recorded one. A nearer one, or one at exactly that distance, is dropped. Key points must not go
// backwards.
void OutputItemCommon::RecordPendingKeyPoint() {
  if (next_key_point_ == kNoItemId) return;
  TARVO_SAFE_ASSERT(next_key_point_ >= previous_key_point_);
  if (next_key_point_ - previous_key_point_ > kKeyPointDistance) {
    // Held back until the block's fate is known: CompleteHashBlock moves these to the attribute
    // when the bytes stay, and the reuse methods drop them.
    pending_key_points_.try_emplace(next_key_point_, current_sub_stream_->CreateMark());
    previous_key_point_ = next_key_point_;
  }
  next_key_point_ = kNoItemId;
}

// Returns the digest list of the attribute being written. A last entry that has no parts yet is
// taken over under the new id, so no empty list is left in front.
OutputItemCommon::UpdatedHash& OutputItemCommon::CurrentUpdatedHash(uint32_t id) {
  if (updated_hash_.empty() ||
      (updated_hash_.back().id != id && !updated_hash_.back().parts.empty())) {
    updated_hash_.push_back({id, {}});
  }
  updated_hash_.back().id = id;
  return updated_hash_.back();
}

// Tests the size before adding: 0x7FFF0000 plus 0x20000 is accepted and gives 0x80010000, and the
// next block has to open a new part. This keeps the 32-bit size from wrapping. The attribute must
// have a part.
bool OutputItemCommon::ExtendLastPart(uint32_t size) {
  NonresidentPart& part = nonresident_.back().parts.back();
  if (static_cast<int32_t>(part.data_size) < 0) return false;
  part.data_size += size;
  return true;
}

// The earlier part has to be closed while its own state is still set, since that state selects its
// end mark; only then does the new state apply.
void OutputItemCommon::StartHashedPart(NonresidentPart part, uint32_t state) {
  ClosePreviousNonresidentPart();
  open_part_state_ = state;
  NonresidentAttribute& attribute = nonresident_.back();
  attribute.parts.push_back(std::move(part));
  // Unhashed parts get no entry here, so the part's index in the attribute is stored with its
  // digests.
  CurrentUpdatedHash(attribute.id).parts.push_back({attribute.parts.size() - 1, {}});
}

// Decides what becomes of the block just written: kept without a digest, replaced by an equal
// older block, or kept with its digest. An empty block changes nothing.
void OutputItemCommon::CompleteHashBlock(bool full) {
  const uint32_t size = last_data_size_;
  if (size == 0) return;
  NonresidentAttribute& attribute = nonresident_.back();
  if (!full || IsUnhashedAttribute(attribute.id)) {
    // Consecutive unhashed blocks lie side by side in the sub-stream: one part holds them.
    if (!(open_part_state_ == 1 && !attribute.parts.empty() && ExtendLastPart(size))) {
      ClosePreviousNonresidentPart();
      attribute.parts.push_back(MakeOpenNonresidentPart(std::move(block_start_mark_), size));
    }
    data_written_ = true;
    open_part_state_ = 1;
    // merge leaves entries behind whose key is already present, so the list is cleared as well.
    attribute.key_points.merge(pending_key_points_);
    pending_key_points_.clear();
    ResetBlock();
    return;
  }
  const Digest digest = FinishDigest(digest_);
  UpdatedHash& hashes = CurrentUpdatedHash(attribute.id);
  // The base item comes first and the cache is asked only if that fails. Either one, on success,
  // has already added the part and taken the bytes back.
  if (!ReuseInputBlock(digest) && !ReuseCachedBlock(digest)) {
    // Only a part made of newly stored blocks can grow here; after a reused block the stored data
    // is no longer adjacent to the last part.
    if (!(open_part_state_ == 2 && !hashes.parts.empty() && ExtendLastPart(size))) {
      ClosePreviousNonresidentPart();
      data_written_ = true;
      StartHashedPart(MakeOpenNonresidentPart(std::move(block_start_mark_), size), 2);
    }
    attribute.key_points.merge(pending_key_points_);
    pending_key_points_.clear();
  }
  UpdatedHash& current = updated_hash_.back();
  if (current.parts.empty()) current.parts.push_back({attribute.parts.size() - 1, {}});
  // One entry for each block, even when blocks share a part: a part extended once has two entries.
  current.parts.back().entries.push_back(InitHashEntry(size, digest.data()));
  // FinishDigest has already restarted the digest, so only the size and start mark are renewed.
  // After a reuse the mark stands where the removed bytes began.
  last_data_size_ = 0;
  block_start_mark_ = current_sub_stream_->CreateMark();
  // Moves on whether or not the block matched, so block n of the new data is compared with block n
  // of the input and no other.
  AdvanceInputBlock();
}

// Needs the same index, size and digest as the base item's block, and a mark for its place.
// Without the mark the block goes on to the cache lookup.
bool OutputItemCommon::ReuseInputBlock(const Digest& digest) {
  const uint32_t size = last_data_size_;
  if (input_attribute_ == nullptr || input_block_index_ >= input_attribute_->GetCount() ||
      input_attribute_->GetSize(input_block_index_) != size ||
      !input_attribute_->IsDigestCorrect(input_block_index_, digest.data())) {
    return false;
  }
  const uint32_t id = nonresident_.back().id;
  std::unique_ptr<Mark> mark = base_input_item_->GetNonresidentMark(id, input_block_index_);
  if (!mark) return false;
  // Input blocks that follow one another share a part; a gap in the input, or another kind of part
  // in between, starts a new one.
  if (!(open_part_state_ == 3 && input_attribute_->IsContinuation(input_block_index_) &&
        ExtendLastPart(size))) {
    StartHashedPart(MakeOpenNonresidentPart(mark->Clone(), size), 3);
  }
  // Stored only after StartHashedPart, which may still need the old mark to end the previous part.
  // It then names the last input block of the part.
  input_block_mark_ = std::move(mark);
  // These marks point into the bytes that the next line removes.
  pending_key_points_.clear();
  current_sub_stream_->Truncate(size);
  return true;
}

// Finds a block written earlier in the session. The cache is held weakly, so once it is gone
// blocks are simply stored.
bool OutputItemCommon::ReuseCachedBlock(const Digest& digest) {
  const std::shared_ptr<HashCache> cache = hash_cache_.lock();
  if (!cache) return false;
  std::unique_ptr<Mark> found = FindMarkByDigest(*cache, digest);
  if (!found) {
    // Registers the block at its own start, so a later equal block, even in this item, finds it. A
    // clone is stored because CompleteHashBlock may move the original into a part.
    AddMarkByDigest(*cache, digest, block_start_mark_->Clone());
    return false;
  }
  // Each block found this way gets a part of its own, even when several in a row would be
  // adjacent.
  StartHashedPart(MakeOpenNonresidentPart(std::move(found), last_data_size_), 4);
  pending_key_points_.clear();
  current_sub_stream_->Truncate(last_data_size_);
  return true;
}

void OutputItemCommon::AdvanceInputBlock() {
  if (input_attribute_ == nullptr) return;
  const uint32_t block_size = archive_.GetHashBlockSize();
  const uint32_t count = input_attribute_->GetCount();
  // With three input blocks, the size of the second is considered, the third is compared at the
  // archive's block size, and after it the input is dropped and the rest is cut at that size too.
  if (++input_block_index_ >= count) {
    input_attribute_ = nullptr;
    current_block_size_ = block_size;
  } else if (count <= 1 || input_block_index_ == count - 1) {
    current_block_size_ = block_size;
  } else {
    // A size below 8192 is replaced by the default, while 8192 itself is followed.
    const uint32_t size = input_attribute_->GetSize(input_block_index_);
    current_block_size_ = size < kSmallInputBlock ? kDefaultHashBlockSize : size;
  }
}

// Gives the last part its end mark according to how it was made. Does nothing without a part or
// when the part is already closed, so callers may repeat it.
void OutputItemCommon::ClosePreviousNonresidentPart() {
  if (nonresident_.empty() || nonresident_.back().parts.empty()) return;
  if (open_part_state_ > 4) throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  NonresidentPart& part = nonresident_.back().parts.back();
  if (open_part_state_ == 3) {
    // An input block's place is already final, so its end is taken as a number now; the other two
    // kinds work theirs out when asked.
    part.end = std::make_shared<EmulateEndMark>(input_block_mark_->GetUnitOffset() +
                                                input_block_mark_->GetUnitSize());
    input_block_mark_.reset();
  } else if (open_part_state_ == 4) {
    if (!current_sub_stream_) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
    part.end = std::make_shared<ReusedBlockEndMark>(part.begin->Clone(),
                                                    current_sub_stream_->CreateMark());
  } else if (open_part_state_ != 0) {
    if (!current_sub_stream_) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
    part.end = std::make_shared<EmulateSummEndMark>(current_sub_stream_->CreateMark());
  }
  open_part_state_ = 0;
}

// Completes the tail and closes the sub-stream. With nothing open it succeeds; after a failed
// close it returns false and leaves the sub-stream set.
bool OutputItemCommon::FinishNonresidentAttribute() {
  if (!current_sub_stream_) return true;
  // A tail below the flush limit is kept without a digest; a longer one is treated like a full
  // block and can be reused.
  CompleteHashBlock(last_data_size_ >= archive_.GetNonresidentFlushLimit());
  if (!data_written_) current_sub_stream_->Truncate(kNonresidentHeaderBytes);
  try {
    // Closed first: an empty sub-stream leaves no piece, and the open part ends where it stood.
    current_sub_stream_->Close();
  } catch (const Common::Error&) {
    return false;
  }
  // Has to come before the reset below, because ending most kinds of part takes a mark from the
  // sub-stream.
  ClosePreviousNonresidentPart();
  current_sub_stream_.reset();
  return true;
}

bool OutputItemCommon::CloseItemStream() {
  if (!item_stream_) return true;
  if (!item_stream_->Close()) return false;
  item_stream_.reset();
  return true;
}

// Finishes the attribute before its stream, since the sub-stream belongs to that stream. A failure
// of either is reported with the data stream manager's error.
void OutputItemCommon::FlushNonresident() {
  if (nonresident_.empty()) return;
  if (!FinishNonresidentAttribute() || !CloseItemStream()) {
    throw MakeWriteError(TARVO_ERROR_SITE(kSiteConstant), DataStreamError());
  }
}

// Makes this item refer to the source's stored data instead of writing it again. The item must
// have no nonresident attributes yet.
void OutputItemCommon::DeriveNonresidentAttributes(uint64_t source_id) {
  metadata_size_estimate_ = 0;
  if (!nonresident_.empty()) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  if (OutputItem* used = archive_.FindUsedItem(source_id); used != nullptr && used != this) {
    // An attribute still being written would be copied with an open part that has no end.
    used->FlushNonresident();
    nonresident_ = CopyAttributes(used->GetNonresidentAttributes());
    return;
  }
  // Only an input item that is already loaded will do; otherwise the call ends in the error below.
  if (std::shared_ptr<InputItem> input = archive_.GetUsedInputArchive().FindLoadedItem(source_id)) {
    nonresident_ = CopyAttributes(input->GetNonresidentAttributes());
    return;
  }
  throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
}

// Writes the digests gathered since the last call as one record and remembers where it begins and
// ends for GetHashMark and GetHashRawSize.
void OutputItemCommon::FlushUpdatedHash(OutputStream& hash_stream) {
  if (updated_hash_.empty()) return;
  // All parts are checked before the sub-stream is created, so no half-written record is left when
  // one of them has no valid place.
  for (const UpdatedHash& hashes : updated_hash_) {
    const auto attribute =
        std::find_if(nonresident_.begin(), nonresident_.end(),
                     [&](const NonresidentAttribute& a) { return a.id == hashes.id; });
    for (const HashedPart& hashed : hashes.parts) {
      const NonresidentPart* part =
          attribute == nonresident_.end() || hashed.part_index >= attribute->parts.size()
              ? nullptr
              : &attribute->parts[hashed.part_index];
      // Data not written yet has no place to name: the digests are given up.
      if (part == nullptr || !part->begin || !part->end || !part->begin->IsValid() ||
          !part->end->IsValid()) {
        updated_hash_.clear();
        return;
      }
    }
  }
  std::unique_ptr<OutputSubStream> sub_stream = hash_stream.CreateSubStream();
  hash_begin_mark_ = sub_stream->CreateMark();
  // The record opens with 13 bytes: kind, item id and attribute count. An id and a part count
  // follow for each attribute, then 20 bytes of position and sizes for each part, ahead of its
  // digests.
  std::vector<uint8_t> bytes(1 + 8 + 4);
  bytes[0] = kItemHashRecordKind;
  PutLittleEndian(&bytes[1], id_, 8);
  PutLittleEndian(&bytes[9], updated_hash_.size(), 4);
  auto put = [&](uint64_t value, size_t size) {
    const size_t at = bytes.size();
    bytes.resize(at + size);
    PutLittleEndian(&bytes[at], value, size);
  };
  auto flush_bytes = [&] {
    if (!bytes.empty() &&
        sub_stream->Write(bytes.data(), static_cast<uint32_t>(bytes.size())) != bytes.size()) {
      throw MakeWriteError(TARVO_ERROR_SITE(kSiteConstant), DataStreamError());
    }
    bytes.clear();
  };
  for (const UpdatedHash& hashes : updated_hash_) {
    const NonresidentAttribute& attribute =
        *std::find_if(nonresident_.begin(), nonresident_.end(),
                      [&](const NonresidentAttribute& a) { return a.id == hashes.id; });
    put(hashes.id, 4);
    put(hashes.parts.size(), 4);
    for (const HashedPart& hashed : hashes.parts) {
      const NonresidentPart& part = attribute.parts[hashed.part_index];
      put(part.begin->GetUnitOffset(), 8);
      put(part.begin->GetOffsetInUnit(), 4);
      put(part.data_size, 4);
      put(GetPartSize(part), 4);
      // WriteHashData writes straight to the sub-stream, so the buffered bytes must go out first
      // to keep the order.
      flush_bytes();
      WriteHashData(*sub_stream, hashed.entries);
    }
  }
  flush_bytes();
  // Taken before Close, so that the distance between the two marks is the record's length.
  hash_end_mark_ = sub_stream->CreateMark();
  sub_stream->Close();
  updated_hash_.clear();
  metadata_size_estimate_ = 0;
}

// Items over the continued archive's items.

ItemHandle OutputItemFromInput::CreateSubitem() { RefuseUsage("false && \"Invalid usage!\""); }
// Editing calls are refused for this kind: PreloadFromItem supplies its values, and links and
// children come from the inherited AddLink and AddChild or from AddLinksAndChildren.
ItemHandle OutputItemFromInput::CreateLinkedSubitem(uint64_t, uint16_t) {
  RefuseUsage("false && \"Invalid usage!\"");
}
ItemHandle OutputItemFromInput::CreateDataDrivenDerivedSubItem(uint64_t, uint16_t) {
  RefuseUsage("false && \"Invalid usage!\"");
}
void OutputItemFromInput::WriteResidentAttribute(uint32_t, const void*, uint32_t) {
  RefuseUsage("false && \"Invalid usage!\"");
}
void OutputItemFromInput::WriteNonResidentAttribute(uint32_t, const void*, uint32_t) {
  RefuseUsage("false && \"Invalid usage!\"");
}
void OutputItemFromInput::DeriveNonresidentAttributes(uint64_t) {
  RefuseUsage("false && \"Invalid usage!\"");
}
void OutputItemFromInput::ResetAttribute(uint32_t, uint32_t) {
  RefuseUsage("false && \"Invalid usage!\"");
}
void OutputItemFromInput::AppendAttribute(uint32_t, uint32_t) {
  RefuseUsage("false && \"Invalid usage!\"");
}
void OutputItemFromInput::SetKeyPoint(uint64_t) { RefuseUsage("false && \"Invalid usage!\""); }
void OutputItemFromInput::FlushUpdatedHash(OutputStream&) {
  RefuseUsage("false && \"Invalid usage!\"");
}

const NonresidentAttributes& OutputItemFromInput::GetNonresidentAttributes() {
  // Static, so the returned reference stays good when the item has no input item yet.
  static const NonresidentAttributes kNone;
  return input_item_ ? input_item_->GetNonresidentAttributes() : kNone;
}

Mark* OutputItemFromInput::GetHashMark() {
  // A mark is fetched once and kept; a null answer is asked for again on the next call.
  if (!hash_mark_ && input_item_) hash_mark_ = input_item_->GetHashMark();
  return hash_mark_.get();
}

uint32_t OutputItemFromInput::GetHashRawSize() {
  uint64_t position = 0;
  uint32_t size = 0;
  if (!input_item_ || !input_item_->GetNonresidentHashLocation(position, size)) {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  return size;
}

// Finds the input item behind this id and takes its resident values and, on request, its children.
// Sources are tried from the cheapest: the item passed in, one already loaded, the root, then a
// search through the parent's children.
void OutputItemFromInput::PreloadFromItem(uint64_t parent_id, bool with_children,
                                          std::shared_ptr<InputItem> loaded) {
  InputArchive& input = archive_.GetUsedInputArchive();
  // Shared records go with the input item that holds them.
  if (records_ != &resident_) {
    resident_ = *records_;
    records_ = &resident_;
  }
  // The passed item counts only if its id matches; another one is ignored, not treated as an
  // error.
  input_item_ = loaded && loaded->GetId() == id_ ? std::move(loaded) : input.FindLoadedItem(id_);
  if (!input_item_ && id_ == kItemIdRoot) input_item_ = input.GetItem(kItemIdRoot, parent_id);
  if (!input_item_) {
    if (std::shared_ptr<InputItem> parent = input.GetItem(parent_id, kNoItemId)) {
      ChildPosition position;
      parent->ResetChildPosition(position);
      while (parent->MoveNextChild(position)) {
        if (parent->GetChildId(position) == id_) {
          input_item_ = input.OpenChild(*parent, position);
          break;
        }
      }
    }
  }
  if (!input_item_) throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  const std::vector<ResidentRecord>& records = input_item_->GetResidentAttributes();
  // Values of a continued item never change, and the input item it holds keeps them: shared, not
  // copied, unless the item has values of its own.
  if (resident_.empty()) {
    records_ = &records;
  } else {
    resident_.insert(resident_.end(), records.begin(), records.end());
  }
  DeduplicateResidentAttributes();
  if (with_children) CopyChildren();
  metadata_size_estimate_ = 0;
}

void OutputItemFromInput::CopyChildren() {
  InputArchive& input = archive_.GetUsedInputArchive();
  ChildPosition position;
  // Counted first: a folder's list grown step by step would allocate again and again.
  size_t count = 0;
  input_item_->ResetChildPosition(position);
  while (input_item_->MoveNextChild(position)) ++count;
  if (children_.empty()) {
    children_ = archive_.MakeChildList(count);
  } else {
    children_.reserve(children_.size() + count);
  }
  // The counting pass left the position at the end, so it is set back before the children are
  // copied.
  input_item_->ResetChildPosition(position);
  while (input_item_->MoveNextChild(position)) {
    const uint64_t child = input_item_->GetChildId(position);
    // Invalidated children are left out here but were counted above, so the count is an upper
    // limit.
    if (input.IsItemInvalidated(child) == 0) children_.push_back(child);
  }
}

// Stretches the range back over the invalidated slices directly before this one. For item 50 with
// 40 invalidated before it and a valid 30 before that, the bounds begin at 40.
void OutputItemFromInput::ComputeSliceBounds(Bounds& bounds) {
  InputArchive& input = archive_.GetUsedInputArchive();
  const uint64_t own = input_item_->GetId();
  uint64_t first = own;
  // Ids must keep falling, which ends the loop even if the slice chain turns back on itself.
  for (uint64_t previous = input.GetPrevSliceId(first);
       previous != 0 && previous < first && input.IsItemInvalidated(previous) != 0;
       previous = input.GetPrevSliceId(first)) {
    first = previous;
  }
  bounds.Set(first, own, input.GetNextSliceId(own));
}

// Adds the children of an older version that this slice does not replace. Invalidated children are
// skipped.
void OutputItemFromInput::AddChildrenOutsideBounds(InputItem& versioned, const Bounds& bounds) {
  InputArchive& input = archive_.GetUsedInputArchive();
  ChildPosition position;
  versioned.ResetChildPosition(position);
  while (versioned.MoveNextChild(position)) {
    const uint64_t child = versioned.GetChildId(position);
    if (input.IsItemInvalidated(child) != 0) continue;
    const uint64_t linker = input.EnumLinkedFromItems(child, 1, true)->NextId();
    // With the next slice at 60, a child first linked from 55 or 60 is skipped, while one linked
    // from 70, or from nothing, is added.
    if (linker != kNoItemId && bounds.GetNext() >= linker) continue;
    children_.push_back(child);
  }
}

namespace {

// Versions link to the one before them; ids that come round again end the walk.
class VersionWalk {
 public:
  // Returns null at the end of the chain or on an id this walk has already returned. The starting
  // item is not recorded, so a loop can return it once before the walk stops.
  std::shared_ptr<InputItem> Next(InputItem& item) {
    std::shared_ptr<InputItem> linked = item.GetLinkedItem(1);
    if (linked && !seen_.insert(linked->GetId()).second) return nullptr;
    return linked;
  }

 private:
  std::set<uint64_t> seen_;
};

bool HasVersionMarker(const std::vector<ResidentRecord>& resident) {
  constexpr uint32_t kMarkerAttribute = 17;
  constexpr uint8_t kMarkerValue = 5;
  return std::any_of(resident.begin(), resident.end(), [](const ResidentRecord& record) {
    // The size is tested before the value byte is read, as an empty record ends after its header.
    return RecordId(record) == kMarkerAttribute && RecordSize(record) == 1 &&
           record[kResidentHeaderBytes] == kMarkerValue;
  });
}

}  // namespace

void OutputItemFromInput::AddChildrenOfPreviousVersions(const Bounds& bounds) {
  if (!bounds.IsFirstDifferent()) return;
  InputArchive& input = archive_.GetUsedInputArchive();
  // An item with the marker that no other item links to under policy 1 takes no children from
  // earlier versions.
  if (HasVersionMarker(GetResidentAttributes()) &&
      input.EnumLinkedFromItems(input_item_->GetId(), 1, false)->NextId() == kNoItemId) {
    return;
  }
  VersionWalk walk;
  // The walk goes from newer to older and stops at the first version below the bounds, which is
  // not merged in.
  for (std::shared_ptr<InputItem> version = walk.Next(*input_item_);
       version && version->GetId() >= bounds.GetFirst(); version = walk.Next(*version)) {
    AddChildrenOutsideBounds(*version, bounds);
  }
}

void OutputItemFromInput::AddLinksAndChildren(const Bounds& bounds) {
  InputArchive& input = archive_.GetUsedInputArchive();
  // A link target has to lie before the range this slice covers and still be valid; versions
  // inside the range are not linked to.
  auto kept = [&](const std::shared_ptr<InputItem>& item) {
    return item->GetId() < bounds.GetFirst() && input.IsItemInvalidated(item->GetId()) == 0;
  };
  for (uint16_t policy : {uint16_t{2}, uint16_t{1}}) {
    std::shared_ptr<InputItem> linked = input_item_->GetLinkedItem(policy);
    if (policy == 1) {
      // Only policy 1 looks further back. With bounds from 40 and a chain of 45, 40, 30, the link
      // goes to 30 if that is still valid. Policy 2 takes its direct target or none.
      VersionWalk walk;
      while (linked && !kept(linked)) linked = walk.Next(*linked);
    }
    uint64_t copy = 0;
    // The link needs the target's new id. A target that was not renumbered gets no link, and no
    // error is raised.
    if (linked && kept(linked) && bounds.FindRenumbered(linked->GetId(), copy)) {
      AddLink(copy, policy);
    }
  }
  AddChildrenOfPreviousVersions(bounds);
}

}  // namespace ArchiveApi
