/*
 * Turns one item record into resident values, nonresident data streams, digests, children and
 * links. The constructor reads the resident values and keeps the rest for later: the nonresident
 * list is parsed on first use, and the hash record when IsHashAvailable is first called.
 * GetNonresidentStream brings both together in a stream that walks the attribute's parts and
 * compares each digested block as its last byte is read. The archive's mutex guards this late
 * loading, and its invalidation data can shorten an attribute's list of parts. The item owns the
 * digests its streams use, so it must outlive them.
 */
#include "plugin/archive/internal/read/input_item_impl.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/internal/model/input_archive.h"
#include "plugin/archive/internal/read/ri_files_input_archive.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x3C9E41A7D2B85F16;
constexpr uint32_t kItemKeyBytes = 16;
constexpr uint32_t kItemLengthPrefixBytes = 4;
constexpr int32_t kItemTraceDebugLevel = 1;
constexpr uint32_t kReservedResidentValues = 16;

// A fixed field: a short read is 0x1703EC with the stream's own error as cause.
template <typename T>
T ReadItemField(SimpleInputStream& stream) {
  uint8_t bytes[sizeof(T)];
  if (stream.Read(bytes, sizeof bytes) != sizeof bytes) {
    throw MakeReadError(TARVO_ERROR_SITE(kSiteConstant), stream.GetError());
  }
  return GetLittleEndian<T>(bytes);
}

// The leading 8-byte field of a list record: false where the list ends.
bool ReadItemListHead(SimpleInputStream& stream, uint64_t& value) {
  uint8_t bytes[8];
  // No error here, unlike ReadItemField: a short head is how a list ends, and only the fields that
  // follow a head must be whole.
  if (stream.Read(bytes, sizeof bytes) != sizeof bytes) return false;
  value = GetLittleEndian<uint64_t>(bytes);
  return true;
}

// Lets GetNonresidentAttributes return a reference for an item that has none.
const NonresidentAttributes kNoNonresidentAttributes;

// The upper 16 bits of a code name its family: 0x1703E8 >> 16 is 0x17. Errors of other families
// are not about the archive's content and pass through Guarded unchanged.
bool IsArchiveEngineError(const Common::Error& error) { return (error.GetCode() >> 16) == 0x17; }

void TraceHashReadWarning(const Common::Error& cause) {
  Common::Error warning = MakeHashReadWarning(TARVO_ERROR_SITE(kSiteConstant));
  SetErrorCause(warning, cause);
  TraceError(kItemTraceDebugLevel, warning);
}

}  // namespace

// ---- NonresidentInputStream ----

NonresidentInputStream::NonresidentInputStream(InputStreamManager& manager,
                                               const NonresidentAttribute& attribute,
                                               uint64_t item_id,
                                               const NonresidentAttributeHash* hash)
    : manager_(manager),
      parts_(attribute.parts),
      attribute_id_(attribute.id),
      item_id_(item_id),
      hash_(hash),
      end_(attribute.parts.size()) {
  // The first part is opened right away, so an error in opening it leaves the constructor.
  OpenNextPart();
}

// Runs a call on the underlying stream and, when the engine reports an error, throws one that
// names the item, the attribute and the current data offset, with the original as its cause. The
// result is 64 bits wide to suit both Read and Skip; calls that only open a stream return 0.
template <typename Call>
uint64_t NonresidentInputStream::Guarded(Call&& call) {
  try {
    return call();
  } catch (const Common::Error& error) {
    if (!IsArchiveEngineError(error)) throw;
    Common::Error named = MakeDataCorruptedErrorForItem(TARVO_ERROR_SITE(kSiteConstant), item_id_,
                                                        attribute_id_, data_offset_);
    SetErrorCause(named, error);
    throw named;
  }
}

void NonresidentInputStream::OpenNextPart() {
  // Cleared before anything else: when no part is left, the empty current_ is what tells Read,
  // Skip and GetError that the data has ended.
  current_.reset();
  part_hash_ = nullptr;
  part_left_ = 0;
  if (next_part_ >= end_) return;
  const NonresidentPart& part = parts_[next_part_++];
  Guarded([&] {
    current_ = std::make_unique<SequenceInputStream>(
        manager_,
        CreateDefaultPositionProducer(manager_, part.begin->GetUnitOffset(),
                                      part.begin->GetOffsetInUnit()),
        part.data_size);
    return 0;
  });
  part_left_ = part.data_size;
  StartDigests(part);
}

void NonresidentInputStream::StartDigests(const NonresidentPart& part) {
  if (hash_ == nullptr) return;
  // Digests are matched by where the part's data starts, not by its number, so a part without an
  // entry is simply read unchecked.
  const HashDataInfo* info =
      hash_->FindPart({part.begin->GetUnitOffset(), part.begin->GetOffsetInUnit()});
  if (info == nullptr || info->GetCount() == 0) return;
  // Digests that do not add up to the part describe some other layout: nothing to check against.
  uint64_t sum = 0;
  for (uint32_t index = 0; index < info->GetCount(); ++index) sum += info->GetSize(index);
  // Digests of blocks of 4096, 4096 and 808 bytes fit a part of 9000 bytes and no other size.
  if (sum != part.data_size || info->GetSize(0) == 0) return;
  part_hash_ = info;
  block_index_ = 0;
  block_left_ = info->GetSize(0);
  // Remembered so that a mismatch can name the start of the bad block instead of the place where
  // reading has got to.
  block_start_ = data_offset_;
  Md5Init(digest_);
}

// Carries one digest over as many reads as a block takes. With blocks of 4096 bytes and two reads
// of 3000, the first read leaves 1096 open; the second completes the block with 1096 bytes,
// compares it, and puts its other 1904 into the next block. A mismatch can therefore surface after
// earlier bytes of the same block were already returned by a previous Read.
void NonresidentInputStream::CheckDigests(const uint8_t* bytes, uint32_t count) {
  while (part_hash_ != nullptr && count > 0) {
    const uint32_t take = std::min(count, block_left_);
    Md5Update(digest_, bytes, take);
    bytes += take;
    count -= take;
    block_left_ -= take;
    if (block_left_ > 0) return;
    uint8_t digest[kMd5DigestBytes];
    Md5Final(digest, digest_);
    if (!part_hash_->IsDigestCorrect(block_index_, digest)) {
      // Checking stops before the throw, because the digest context is finished and must not take
      // more bytes.
      part_hash_ = nullptr;
      throw MakeDataCorruptedErrorForItem(TARVO_ERROR_SITE(kSiteConstant), item_id_, attribute_id_,
                                          block_start_);
    }
    block_start_ += part_hash_->GetSize(block_index_);
    // After the last block nothing is left to compare until OpenNextPart sets up the next part.
    if (++block_index_ >= part_hash_->GetCount()) {
      part_hash_ = nullptr;
      return;
    }
    block_left_ = part_hash_->GetSize(block_index_);
    Md5Init(digest_);
  }
}

// Goes on across part borders until the count is met or no part is left. With parts of 100 and 50
// bytes, a read of 120 takes 100, opens the second part and takes 20; a further read of 120
// returns the remaining 30.
uint32_t NonresidentInputStream::Read(void* destination, uint32_t count) {
  uint32_t total = 0;
  auto* bytes = static_cast<uint8_t*>(destination);
  while (current_ && count > 0) {
    if (part_left_ == 0) {
      std::unique_lock<std::recursive_mutex> lock;
      // The manager may have no mutex, in which case the lock stays empty. It is held only while
      // the next part is opened and is released by the continue.
      if (manager_.GetMutex() != nullptr) lock = std::unique_lock(*manager_.GetMutex());
      OpenNextPart();
      continue;
    }
    // Compared in 64 bits, as part_left_ can be wider than count; the result is at most count, so
    // the cast loses nothing.
    const auto wanted = static_cast<uint32_t>(std::min<uint64_t>(count, part_left_));
    const auto got =
        static_cast<uint32_t>(Guarded([&] { return current_->Read(bytes + total, wanted); }));
    // The part holds fewer bytes than its record says: cut or damaged, never the attribute's end.
    if (got == 0) {
      throw MakeSizeLessThanExpectedErrorForItem(TARVO_ERROR_SITE(kSiteConstant), item_id_,
                                                 attribute_id_, data_offset_);
    }
    CheckDigests(bytes + total, got);
    total += got;
    count -= got;
    part_left_ -= got;
    data_offset_ += got;
  }
  return total;
}

uint64_t NonresidentInputStream::Skip(uint64_t count) {
  uint64_t total = 0;
  while (current_ && count > 0) {
    if (part_left_ == 0) {
      // A skip that stops exactly on a part border never gets here: the next part is then opened
      // by the following call, and a Read finds its digests in place. A skip that enters a part
      // gives up that part's digests below.
      OpenNextPart();
      continue;
    }
    // Skipped bytes are not digested: the part's blocks go unchecked from here.
    part_hash_ = nullptr;
    const uint64_t wanted = std::min(count, part_left_);
    const uint64_t skipped = Guarded([&] { return current_->Skip(wanted); });
    // As in Read, no progress inside a part means that its bytes are missing, not that the
    // attribute has ended.
    if (skipped == 0) {
      throw MakeSizeLessThanExpectedErrorForItem(TARVO_ERROR_SITE(kSiteConstant), item_id_,
                                                 attribute_id_, data_offset_);
    }
    total += skipped;
    count -= skipped;
    part_left_ -= skipped;
    data_offset_ += skipped;
  }
  return total;
}

Common::Error NonresidentInputStream::GetError() {
  // Without an open part there is no stream to ask, so the end of the data is the error.
  if (!current_) return MakeUnexpectedEndOfStreamError(TARVO_ERROR_SITE(kSiteConstant));
  return current_->GetError();
}

// Jumps to a data offset whose place in the unit stream the mark gives. The caller must pass a
// mark that belongs to that offset, as nothing here compares the two. Digests stay off for the
// part landed in, since reading may start in the middle of a block; the parts opened after it are
// checked again.
void NonresidentInputStream::SetToKeyPoint(Mark& mark, uint64_t data_offset) {
  current_.reset();
  part_hash_ = nullptr;
  part_left_ = 0;
  // Stands at the end until a part is found, so an offset at or past the attribute's size leaves a
  // stream that reads nothing.
  next_part_ = end_;
  uint64_t sum = 0;
  for (size_t i = 0; i < end_; ++i) {
    const uint64_t size = parts_[i].data_size;
    // With parts of 100 and 50 bytes, offset 120 falls in the second: 100 + 50 - 120 leaves 30
    // bytes to read. Offset 100 is the second part's first byte, not the first part's end.
    if (data_offset < sum + size) {
      data_offset_ = data_offset;
      Guarded([&] {
        current_ = std::make_unique<SequenceInputStream>(
            manager_,
            CreateDefaultPositionProducer(manager_, mark.GetUnitOffset(), mark.GetOffsetInUnit()),
            sum + size - data_offset);
        return 0;
      });
      part_left_ = sum + size - data_offset;
      next_part_ = i + 1;
      return;
    }
    sum += size;
  }
  data_offset_ = sum;
}

void NonresidentInputStream::Rewind() {
  next_part_ = 0;
  data_offset_ = 0;
  // Opening the first part also sets up its digests again, so data skipped or jumped over before
  // is checked on this pass.
  OpenNextPart();
}

// ---- NonresidentAttributeHash ----

void NonresidentAttributeHash::AddPart(std::unique_ptr<HashDataInfo> info,
                                       StreamPosition data_start, uint32_t size) {
  // Keeps the number of blocks up to and including each part: parts of 3 and 2 blocks give 3 and
  // 5. The count is taken before info is moved away on the next line.
  cumulative_.push_back(GetCount() + info->GetCount());
  parts_.push_back({std::move(info), data_start, size});
}

// Takes a block index over the whole attribute and rewrites it to an index within the part it
// returns. With cumulative counts 3 and 5, index 2 stays 2 in the first part, index 3 becomes 0
// and index 4 becomes 1 in the second, and index 5 throws. Callers must go on with the changed
// index.
const NonresidentAttributeHash::HashPart& NonresidentAttributeHash::Find(uint32_t& index) const {
  const auto found = std::upper_bound(cumulative_.begin(), cumulative_.end(), index);
  if (found == cumulative_.end()) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  const size_t part = static_cast<size_t>(found - cumulative_.begin());
  if (part > 0) index -= cumulative_[part - 1];
  return parts_[part];
}

uint32_t NonresidentAttributeHash::GetSize(uint32_t index) const {
  const HashPart& part = Find(index);
  return part.info->GetSize(index);
}

bool NonresidentAttributeHash::IsDigestCorrect(uint32_t index, const uint8_t* digest) const {
  const HashPart& part = Find(index);
  return part.info->IsDigestCorrect(index, digest);
}

bool NonresidentAttributeHash::IsContinuation(uint32_t index) const {
  const HashPart& part = Find(index);
  return part.info->IsContinuation(index);
}

void NonresidentAttributeHash::GetHashDigest(uint32_t index, uint8_t* digest) const {
  const HashPart& part = Find(index);
  part.info->GetHashDigest(index, digest);
}

// Both the unit offset and the offset in the unit must match. Null means that the part has no
// digests to check against.
const HashDataInfo* NonresidentAttributeHash::FindPart(StreamPosition data_start) const {
  for (const HashPart& part : parts_) {
    if (part.data_start.unit_offset == data_start.unit_offset &&
        part.data_start.offset_in_unit == data_start.offset_in_unit) {
      return part.info.get();
    }
  }
  return nullptr;
}

// Finds where a block's first byte lies in the unit stream by walking its part from the start. The
// answer is kInvalidPosition when the digest sizes and the part do not fit together or the block's
// bytes cannot be reached.
StreamPosition NonresidentAttributeHash::GetRawPosition(InputStreamManager& manager,
                                                        uint32_t index) const {
  const HashPart& part = Find(index);
  if (index >= part.info->GetCount()) {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  SequenceInputStream stream(manager,
                             CreateDefaultPositionProducer(manager, part.data_start.unit_offset,
                                                           part.data_start.offset_in_unit),
                             part.size);
  uint64_t before = 0;
  // The block starts after the ones before it: with sizes 4096, 4096 and 808, index 2 starts 8192
  // bytes into the part.
  for (uint32_t i = 0; i < index; ++i) before += part.info->GetSize(i);
  if (before > part.size || (before > 0 && stream.Skip(before) != before)) return kInvalidPosition;
  // Settles on the block's first byte even where it starts a new unit.
  const uint32_t size = part.info->GetSize(index);
  // The block must lie wholly inside the part, and an empty one has no first byte to point at.
  if (before + size > part.size || size == 0) return kInvalidPosition;
  uint8_t first = 0;
  if (stream.Read(&first, 1) != 1) return kInvalidPosition;
  StreamPosition position = stream.GetAbsolutePosition();
  // Reading one byte moved the stream just past it; one step back gives the offset of the byte
  // itself.
  position.offset_in_unit -= 1;
  // Walks over the rest of the block, so that a position is given only for a block that is there
  // to its last byte.
  if (size > 1 && stream.Skip(size - 1) != size - 1) return kInvalidPosition;
  return position;
}

// ---- InputItemImpl: record ----

InputItemImpl::InputItemImpl(RiFilesInputArchive& archive, uint64_t item_id, uint64_t parent_id,
                             InputStream* record)
    : archive_(archive), parent_id_(parent_id), item_id_(item_id) {
  // An item can exist without a record; it then has no attributes, hash or children until some are
  // added.
  if (record == nullptr) return;
  const StreamPosition start = record->GetPosition();
  // The stream starts after the 4-byte prefix, while the raw position names the prefix: a start at
  // offset 24 is kept as 20.
  raw_position_ = {start.unit_offset, start.offset_in_unit - kItemLengthPrefixBytes};
  record_unit_offset_ = record->GetAbsolutePosition().unit_offset;
  LoadResidentAttributes(*record);
}

InputItemImpl::~InputItemImpl() {
  // Most items hold no linked item: nothing to unchain.
  if (linked_item_ || root_linked_item_) ReleaseLinkedItems();
  archive_.ForgetItem(item_id_);
}

void InputItemImpl::ReleaseLinkedItems() {
  // Linked items form chains that each hold the next: let go of them one at a time, so a long
  // chain does not nest destructors.
  std::vector<std::shared_ptr<InputItemImpl>> pending;
  pending.push_back(std::move(linked_item_));
  pending.push_back(std::move(root_linked_item_));
  while (!pending.empty()) {
    std::shared_ptr<InputItemImpl> item = std::move(pending.back());
    pending.pop_back();
    // Only the last owner may take an item's links out, as other holders still need them. The item
    // then dies at the end of this round with nothing left to release, and its links wait in
    // pending, so the depth of the calls stays the same however long the chain is.
    if (item && item.use_count() == 1) {
      pending.push_back(std::move(item->linked_item_));
      pending.push_back(std::move(item->root_linked_item_));
    }
  }
}

StreamPosition InputItemImpl::GetRawPosition() const {
  if (!IsValidPosition(raw_position_)) {
    SafeAssertFailed("false", __FILE__, __LINE__);
    throw MakeDataCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  }
  return raw_position_;
}

// Reads the record in its stored order: the count and the resident entries, the nonresident list
// as a slice, the hash location, and the children in what is left. Each step starts where the one
// before it stopped, so none can be moved or left out.
void InputItemImpl::LoadResidentAttributes(InputStream& record) {
  const uint32_t count = ReadItemField<uint32_t>(record);
  // One allocation for the usual few values; a damaged count cannot make it large.
  resident_.reserve(std::min(count, kReservedResidentValues));
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t id = ReadItemField<uint32_t>(record);
    const uint16_t size = ReadItemField<uint16_t>(record);
    // Under this bit the entry holds a key, and the value itself is in the archive's key-value
    // storage.
    if ((id & kDeduplicatedResident) != 0) {
      // Only a 16-byte key is ever stored under the bit: any other size is damage.
      if (size != kItemKeyBytes) {
        throw MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE(kSiteConstant),
                                           record.GetAbsolutePosition());
      }
      LoadDeduplicatedValue(record, id, size);
      continue;
    }
    LoadPlainValue(record, id, size);
  }
  // Only cut out here; PreloadNonresidentAttributes parses it when the list is first needed.
  nonresident_record_ = record.SliceFromCurrent();
  const uint32_t hash_offset = ReadItemField<uint32_t>(record);
  // The unit offset and unit size are in the record only when there is a hash record to point to.
  if (hash_offset != kNoHashLocation) {
    hash_offset_in_unit_ = hash_offset;
    hash_unit_offset_ = ReadItemField<uint64_t>(record);
    hash_unit_size_ = ReadItemField<uint32_t>(record);
    hash_mark_ = CreateInputMark(hash_unit_offset_, hash_offset_in_unit_, hash_unit_size_);
  }
  // Whatever follows the hash location lists the children; a record that ends here has none of its
  // own.
  if (!record.IsEnd()) AddChildren(std::make_unique<SingleInputChildren>(record));
}

void InputItemImpl::LoadPlainValue(InputStream& record, uint32_t id, uint16_t size) {
  // Read in place: the item is dropped whole when its record is damaged.
  ResidentRecord& block = resident_.emplace_back(kResidentHeaderBytes + size);
  PutLittleEndian(&block[0], id, 4);
  PutLittleEndian(&block[4], size, 2);
  // An empty value is written as an entry of size 0: it reads as empty, not as damage.
  if (size != 0 && record.Read(&block[kResidentHeaderBytes], size) != size) {
    throw MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE(kSiteConstant),
                                       record.GetAbsolutePosition());
  }
}

void InputItemImpl::LoadDeduplicatedValue(InputStream& record, uint32_t id, uint16_t size) {
  SerializableOptimizedKeyValueStorage::Key key{};
  // The caller lets only a size of 16 through, so the skip covers 0 bytes; a smaller size would
  // wrap around in the subtraction.
  if (record.Read(key.data(), kItemKeyBytes) != kItemKeyBytes ||
      record.Skip(size - kItemKeyBytes) != uint64_t{size} - kItemKeyBytes) {
    throw MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE(kSiteConstant),
                                       record.GetAbsolutePosition());
  }
  SerializableOptimizedKeyValueStorage::Value value;
  std::shared_ptr<SerializableOptimizedKeyValueStorage> storage = archive_.GetKeyValueStorage();
  // A value that cannot be had, or is too long for the 2-byte size field, does not fail the item.
  // It loads without that value, and IsPartiallyBroken tells of it.
  if (!storage || !storage->GetValue(key, value) || value.size() > 0xFFFF) {
    partially_broken_ = true;
    return;
  }
  ResidentRecord& block = resident_.emplace_back(kResidentHeaderBytes + value.size());
  // The id keeps its kDeduplicatedResident bit, while the size is that of the value found and no
  // longer the key's 16.
  PutLittleEndian(&block[0], id, 4);
  PutLittleEndian(&block[4], value.size(), 2);
  std::copy(value.begin(), value.end(), block.begin() + kResidentHeaderBytes);
}

// ---- nonresident attributes ----

const NonresidentAttributes& InputItemImpl::GetNonresidentAttributes() {
  PreloadNonresidentAttributes();
  return nonresident_ ? *nonresident_ : kNoNonresidentAttributes;
}

void InputItemImpl::PreloadNonresidentAttributes() {
  // Asked for each time an item is written or checked: once read, no lock.
  if (nonresident_read_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(*archive_.GetMutex());
  if (nonresident_read_.load(std::memory_order_relaxed)) return;
  if (!nonresident_record_) {
    nonresident_read_.store(true, std::memory_order_release);
    return;
  }
  // Parsed from a copy into a list of its own: a damaged record throws again at the next call,
  // rather than leaving half its attributes and a position in the middle of the next.
  const std::unique_ptr<InputStream> copy = nonresident_record_->Clone();
  InputStream& record = *copy;
  std::unique_ptr<NonresidentAttributes> attributes;
  InvalidateItemsSupp& invalidation = archive_.GetInvalidateSupp();
  while (true) {
    uint8_t id_bytes[4];
    if (record.Read(id_bytes, sizeof id_bytes) != sizeof id_bytes) break;
    uint32_t limit = ~uint32_t{0};
    if (!attributes) attributes = std::make_unique<NonresidentAttributes>();
    // The attribute's place in the record, not its id, is the key under which
    // TruncateNonresidentParts stores a limit.
    const auto index = static_cast<uint32_t>(attributes->size());
    // A limit of 2 on an attribute with five parts keeps the first two, and 0 keeps none; without
    // a stored limit all are read.
    if (!invalidation.GetAttributesCount(item_id_, index, &limit)) limit = ~uint32_t{0};
    NonresidentAttribute& attribute = attributes->emplace_back();
    attribute.id = GetLittleEndian<uint32_t>(id_bytes);

    std::unique_ptr<InputStream> parts = record.SliceFromCurrent();
    // The limit is tested before a head is read. Parts beyond it stay unread in the slice, which
    // does not disturb the record: the key points are taken from the record itself.
    for (uint64_t unit_offset = 0; parts && limit != 0 && ReadItemListHead(*parts, unit_offset);
         --limit) {
      const uint32_t offset_in_unit = ReadItemField<uint32_t>(*parts);
      const uint32_t size = ReadItemField<uint32_t>(*parts);
      const uint32_t unit_size = ReadItemField<uint32_t>(*parts);
      // With the 8-byte head, the fields make up the 20 bytes of a part record. The end mark is
      // put one stored size past the begin: 1000 and 300 give an end at 1300, from which
      // GetPartSize gets 300 back.
      attribute.parts.push_back(
          {std::shared_ptr<Mark>(CreateInputMark(unit_offset, offset_in_unit, unit_size)),
           std::make_shared<EmulateEndMark>(unit_offset + unit_size), size});
    }

    std::unique_ptr<InputStream> key_points = record.SliceFromCurrent();
    uint64_t previous = 0;
    for (uint64_t data_offset = 0; key_points && ReadItemListHead(*key_points, data_offset);) {
      // Key points must rise: 100 followed by 100 or 50 is damage. A previous value of 0 is not
      // compared, so the list may start at offset 0.
      if (previous != 0 && previous >= data_offset) {
        throw MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE(kSiteConstant), record.GetPosition());
      }
      previous = data_offset;
      const uint64_t unit_offset = ReadItemField<uint64_t>(*key_points);
      const uint32_t offset_in_unit = ReadItemField<uint32_t>(*key_points);
      attribute.key_points.try_emplace(data_offset,
                                       CreateInputMark(unit_offset, offset_in_unit, ~uint32_t{0}));
    }
  }
  // The list is put in place only once the whole record has been read, and the flag comes last,
  // since readers go by it without taking the lock.
  nonresident_ = std::move(attributes);
  nonresident_record_.reset();
  nonresident_read_.store(true, std::memory_order_release);
}

std::unique_ptr<NonresidentInputStream> InputItemImpl::GetNonresidentStream(size_t index) {
  const NonresidentAttributes& attributes = GetNonresidentAttributes();
  InputStreamManager* manager = archive_.GetInputDataStreamManager();
  if (manager == nullptr) throw MakeDataCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  if (index >= attributes.size()) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  const NonresidentAttribute& attribute = attributes[index];
  // Called for its effect, not its answer: it loads hashes_ and may set hash_lost_, which is read
  // next.
  IsHashAvailable();
  // Data whose digests are lost could be any data: it is not handed out unchecked. An item cut at
  // a data end that moved keeps what lies before it, and its hash record may have gone with the
  // cut.
  const bool unchecked = hash_lost_ && !IsPartiallyBroken();
  std::lock_guard lock(*archive_.GetMutex());
  if (unchecked) {
    throw MakeDataCorruptedErrorForItem(TARVO_ERROR_SITE(kSiteConstant), item_id_, attribute.id, 0);
  }
  const auto found = hashes_.find(attribute.id);
  // An attribute without an entry gets no digests and is read unchecked; that is not the same as
  // lost digests, which are refused above.
  return std::make_unique<NonresidentInputStream>(
      *manager, attribute, item_id_, found == hashes_.end() ? nullptr : found->second.get());
}

// Keeps the first count parts of an attribute. The cut is made in the loaded list and also stored
// with the archive's invalidation data, so an item parsed again from the same record gets the same
// limit. From then on IsPartiallyBroken answers true for the item.
void InputItemImpl::TruncateNonresidentParts(size_t index, uint32_t count) {
  PreloadNonresidentAttributes();
  if (!nonresident_ || index >= nonresident_->size()) {
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  std::deque<NonresidentPart>& parts = (*nonresident_)[index].parts;
  // A cut can only shorten: a larger count leaves the list and the stored limit as they were.
  if (count > parts.size()) {
    SafeAssertFailed(
        "newAttributesCount <= (*attribute)->NonresidentParts.size() && \"Cant increase "
        "attributes count.\"",
        __FILE__, __LINE__);
    return;
  }
  parts.erase(parts.begin() + count, parts.end());
  archive_.GetInvalidateSupp().SetAttributesCount(item_id_, static_cast<uint32_t>(index), count);
}

// ---- hash record ----

std::unique_ptr<Mark> InputItemImpl::GetHashMark() {
  return hash_mark_ ? hash_mark_->Clone() : nullptr;
}

bool InputItemImpl::GetNonresidentHashLocation(uint64_t& position, uint32_t& raw_size) {
  std::lock_guard lock(*archive_.GetMutex());
  if (hash_unit_offset_ == kInvalidBlockOffset) return false;
  position = hash_unit_offset_;
  raw_size = hash_unit_size_;
  return true;
}

// Loads the hash record on the first call and afterwards answers from hashes_. A failed load is
// not tried again, since the attempt is marked before anything is read. The answer is true when at
// least one attribute has digests.
bool InputItemImpl::IsHashAvailable() {
  std::lock_guard lock(*archive_.GetMutex());
  if (hash_read_ || hash_unit_offset_ == kInvalidBlockOffset) return !hashes_.empty();
  try {
    PreloadNonresidentHash();
  } catch (const Common::Error& error) {
    TraceHashReadWarning(error);
    // Digests read before the failure are dropped with the rest, and hash_lost_ makes
    // GetNonresidentStream refuse the data unless the item is partially broken.
    hashes_.clear();
    hash_lost_ = true;
  }
  return !hashes_.empty();
}

// Must run under the archive's mutex, which IsHashAvailable holds. Leaving early without setting
// hash_lost_ means that there are no digests and the data may be read unchecked; setting it means
// that digests were there and could not be read.
void InputItemImpl::PreloadNonresidentHash() {
  // Read once; the location stays, as an output item carrying this item over still needs it.
  const uint64_t unit_offset = hash_unit_offset_;
  hash_read_ = true;
  InputStreamManager* manager = archive_.GetInputDataStreamManager();
  if (manager == nullptr) return;
  // A record cut off with the data file's end goes with the parts the cut took; one inside the
  // file that does not read is damage.
  const UnitState state = manager->ProbeUnit(unit_offset, UnitCheck::kFull);
  if (state == UnitState::kBeyondEnd) return;
  // The record begins 4 bytes before the stored offset, so an offset below 4 cannot be right and
  // would wrap around in the subtraction further down.
  if (hash_offset_in_unit_ < kItemLengthPrefixBytes || state != UnitState::kValid) {
    hash_lost_ = true;
    return;
  }
  SequenceInputStream stream(
      *manager, CreateDefaultPositionProducer(*manager, unit_offset,
                                              hash_offset_in_unit_ - kItemLengthPrefixBytes));
  if (ReadItemField<uint8_t>(stream) != kItemHashRecordMarker) {
    throw MakeDataCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  }
  // Read only to step over it.
  ReadItemField<uint64_t>(stream);
  const uint32_t attributes = ReadItemField<uint32_t>(stream);
  for (uint32_t a = 0; a < attributes; ++a) {
    const uint32_t id = ReadItemField<uint32_t>(stream);
    const uint32_t parts = ReadItemField<uint32_t>(stream);
    // A writer records only attributes with digested parts: an entry without any is damage, and
    // the item's data is then read as unchecked data is (refused, naming the attribute).
    if (parts == 0) {
      throw MakeDataCorruptedErrorForItem(TARVO_ERROR_SITE(kSiteConstant), item_id_, id, 0);
    }
    if (hashes_.count(id) != 0) {
      SafeAssertFailed(
          "Hash.find(attributeId) == Hash.end() || !\"Attribute with same Id is splitted. Is it "
          "correct?\"",
          __FILE__, __LINE__);
    }
    auto hash = std::make_unique<NonresidentAttributeHash>(id);
    // A part that fails to read does not undo the parts before it: their digests stay, but
    // hash_lost_ is set, so the data is still refused unless the item is partially broken.
    try {
      for (uint32_t p = 0; p < parts; ++p) {
        const uint64_t part_unit = ReadItemField<uint64_t>(stream);
        const uint32_t part_offset = ReadItemField<uint32_t>(stream);
        const uint32_t size = ReadItemField<uint32_t>(stream);
        ReadItemField<uint32_t>(stream);
        auto info = std::make_unique<HashDataInfoImpl>(stream);
        if (info->GetCount() == 0) break;
        hash->AddPart(std::move(info), {part_unit, part_offset}, size);
      }
    } catch (const Common::Error& error) {
      TraceHashReadWarning(error);
      hash_lost_ = true;
    }
    // An attribute left without digests gets no entry, and for a repeated id the first entry
    // stays.
    if (hash->GetCount() > 0) hashes_.try_emplace(id, std::move(hash));
  }
}

// Looks only at digests already loaded, so IsHashAvailable has to be called first. The item keeps
// owning the result.
const HashDataInfo* InputItemImpl::FindAttributeHash(uint32_t attribute_id) {
  std::lock_guard lock(*archive_.GetMutex());
  const auto found = hashes_.find(attribute_id);
  return found == hashes_.end() ? nullptr : found->second.get();
}

// Gives a mark at the first byte of a digested block, with block_index counted over all parts of
// the attribute. The digests must have been loaded by IsHashAvailable, or the call is refused as a
// wrong one. Null means that the block cannot be reached in the data.
std::unique_ptr<Mark> InputItemImpl::GetNonresidentMark(uint32_t attribute_id,
                                                        uint32_t block_index) {
  std::lock_guard lock(*archive_.GetMutex());
  const auto found = hashes_.find(attribute_id);
  InputStreamManager* manager = archive_.GetInputDataStreamManager();
  if (found == hashes_.end() || manager == nullptr) {
    SafeAssertFailed("!\"hashInfo struct not founded.\"", __FILE__, __LINE__);
    throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  }
  const StreamPosition position = found->second->GetRawPosition(*manager, block_index);
  if (!IsValidPosition(position)) return nullptr;
  uint64_t unit_position = 0;
  uint32_t total_size = 0;
  // The mark also needs the size of its unit, which the position does not carry.
  if (!manager->GetUnitExtent(position.unit_offset, &unit_position, &total_size)) {
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  }
  return CreateInputMark(unit_position, position.offset_in_unit, total_size);
}

// ---- children ----

void InputItemImpl::AddChildren(std::unique_ptr<InputChildren> children) {
  if (children_ == nullptr) {
    if (multi_children_) SafeAssertFailed("!MultiChildren", __FILE__, __LINE__);
    single_children_ = std::move(children);
    children_ = single_children_.get();
  } else if (!multi_children_) {
    // The second container moves the first into a multi-container. children_ has to follow, or it
    // would go on showing the first container alone.
    multi_children_ = std::make_unique<MulitiInputChildren>(std::move(single_children_));
    multi_children_->AddChildren(std::move(children));
    children_ = multi_children_.get();
  } else {
    multi_children_->AddChildren(std::move(children));
  }
}

void InputItemImpl::AddChild(uint64_t id, InputStream* record) {
  // Children added one by one share a single container, made on first use and attached through
  // AddChildren like a children part. added_children_ only points at it; the owner is
  // single_children_ or the multi-container.
  if (added_children_ == nullptr) {
    auto container = std::make_unique<ContainerInputChildren>();
    added_children_ = container.get();
    AddChildren(std::move(container));
  }
  added_children_->AddChild(id, record);
}

void InputItemImpl::ResetChildPosition(ChildPosition& position) {
  if (children_ != nullptr) children_->ResetPosition(position);
}

bool InputItemImpl::MoveNextChild(ChildPosition& position) {
  return children_ != nullptr && children_->MoveNext(position);
}

bool InputItemImpl::HasChildAt(const ChildPosition& position) {
  return children_ != nullptr && children_->IsValidPosition(position);
}

uint64_t InputItemImpl::GetChildId(const ChildPosition& position) {
  if (children_ == nullptr) throw MakeInvalidApiUsageError(TARVO_ERROR_SITE(kSiteConstant));
  return children_->GetChildId(position);
}

bool InputItemImpl::IsChildInvalidated(const ChildPosition& position) {
  return archive_.IsItemInvalidated(GetChildId(position)) != 0;
}

std::shared_ptr<InputItemImpl> InputItemImpl::LoadChild(const ChildPosition& position) {
  // Comes first because it throws when there are no children, which the next line relies on.
  const uint64_t id = GetChildId(position);
  std::unique_ptr<InputStream> record = children_->GetChildItem(position);
  return AdoptChild(archive_.GetItem(id, item_id_, record.get()));
}

// Every walk over the tree holds the items on its path, so the cache hands back an ancestor met
// again as itself, still under its own parent.
std::shared_ptr<InputItemImpl> InputItemImpl::AdoptChild(std::shared_ptr<InputItemImpl> child) {
  const uint64_t id = child->item_id_;
  // Damaged metadata can name the root, the item itself or a child of some other item here; each
  // would let a walk over the tree go round or reach an item twice. A parent of kNoItemId is
  // accepted.
  if (id == kItemIdRoot || id == item_id_ ||
      (child->parent_id_ != kNoItemId && child->parent_id_ != item_id_)) {
    throw MakeMetadataCorruptedErrorForItem(TARVO_ERROR_SITE(kSiteConstant), id);
  }
  uint32_t expected = 0;
  const uint32_t depth = depth_.load(std::memory_order_relaxed) + 1;
  // The depth is set only while it is still 0, so the first parent to reach a child decides it.
  // The limit below is tested on the depth of the present path: under a parent at depth 200000 the
  // child would be at 200001 and is refused.
  child->depth_.compare_exchange_strong(expected, depth, std::memory_order_relaxed);
  if (depth > kMaxItemTreeDepth) {
    throw MakeMetadataCorruptedErrorForItem(TARVO_ERROR_SITE(kSiteConstant), id);
  }
  return child;
}

std::shared_ptr<InputItemImpl> InputItemImpl::LoadLastChild() {
  if (children_ == nullptr) return nullptr;
  ChildPosition position;
  children_->ResetPosition(position);
  // Relies on a step back from a reset position landing on the last child; false means that there
  // is none.
  if (!children_->MovePrev(position)) return nullptr;
  return LoadChild(position);
}

std::shared_ptr<InputItemImpl> InputItemImpl::FindSubitem(uint64_t child_id) {
  // Along the kind-1 chain; a cycle in damaged metadata ends the search.
  std::set<uint64_t> visited;
  for (std::shared_ptr<InputItemImpl> item = shared_from_this();
       item && visited.insert(item->GetId()).second;
       item = std::static_pointer_cast<InputItemImpl>(item->GetLinkedItem(1))) {
    if (item->children_ != nullptr && item->children_->HasChild(child_id)) {
      std::unique_ptr<InputStream> record = item->children_->GetChildItemById(child_id);
      // The item in the chain that lists the child becomes its parent, which need not be this one,
      // so both the lookup and the adoption go through it.
      return item->AdoptChild(archive_.GetItem(child_id, item->GetId(), record.get()));
    }
  }
  return nullptr;
}

// Looks among this item's own children only and, unlike FindSubitem, does not follow linked items.
std::unique_ptr<InputStream> InputItemImpl::FindChildRecord(uint64_t child_id) {
  if (children_ == nullptr || !children_->HasChild(child_id)) return nullptr;
  return children_->GetChildItemById(child_id);
}

bool InputItemImpl::HasChildren() {
  if (children_ == nullptr) return false;
  ChildPosition position;
  ResetChildPosition(position);
  return MoveNextChild(position);
}

// Builds a new item directly, without archive_.GetItem or the checks of AdoptChild, and gives it
// the children that this one session filed for it. The item borrows streams from the session's
// tree, so the session must outlive it.
std::shared_ptr<InputItemImpl> InputItemImpl::CreateChildItem(InputSession& session,
                                                              const ChildPosition& position) {
  const uint64_t id = GetChildId(position);
  std::unique_ptr<InputStream> record = children_->GetChildItem(position);
  auto child = std::make_shared<InputItemImpl>(archive_, id, item_id_, record.get());
  session.item_tree().AttachChildren(*child);
  return child;
}

// ---- links and state ----

std::shared_ptr<InputItem> InputItemImpl::GetLinkedItem(uint16_t policy) {
  // Only the link of policy 1 is kept in the item; the others are asked from the archive each
  // time. A null answer is not remembered, so the next call asks again.
  if (policy != 1) return archive_.GetLinkedItem(policy, item_id_);
  std::lock_guard lock(*archive_.GetMutex());
  if (!linked_item_) linked_item_ = archive_.GetLinkedItem(policy, item_id_);
  return linked_item_;
}

std::shared_ptr<InputItemImpl> InputItemImpl::GetRootLinkedItem() {
  std::lock_guard lock(*archive_.GetMutex());
  if (!root_linked_item_) root_linked_item_ = archive_.GetRootLinkedItem(item_id_);
  return root_linked_item_;
}

void InputItemImpl::InvalidateItem() { archive_.GetInvalidateSupp().InvalidateItem(item_id_); }

bool InputItemImpl::IsItemInvalidated() { return archive_.IsItemInvalidated(item_id_) != 0; }

// An item is partially broken when a limit is stored for one of its attributes or when a
// deduplicated value could not be had at load time. The list is loaded first because its length
// says which indexes to ask about; the limit itself does not matter here.
bool InputItemImpl::IsPartiallyBroken() {
  PreloadNonresidentAttributes();
  InvalidateItemsSupp& invalidation = archive_.GetInvalidateSupp();
  const size_t attributes = nonresident_ ? nonresident_->size() : 0;
  for (uint32_t index = 0; index < attributes; ++index) {
    uint32_t count = 0;
    if (invalidation.GetAttributesCount(item_id_, index, &count)) return true;
  }
  return partially_broken_;
}

}  // namespace ArchiveApi
