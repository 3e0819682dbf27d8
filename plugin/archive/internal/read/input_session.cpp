/*
 * Turns the tagged records of one session of the metadata stream into an `InputSession` and
 * answers lookups over the result. A loop reads a two-byte tag and hands control to the matching
 * handler, which has to consume exactly its record's body, because the next tag is read from
 * wherever it stops. Small values are copied into the session, while link tables stay behind as
 * areas that are read when a lookup needs them. Link lookups go from kind to block offset to item
 * id, and their binary searches depend on ascending order in both the handler lists and the stored
 * tables.
 */
#include "plugin/archive/internal/read/input_session.h"

#include <algorithm>
#include <cstring>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/archive/internal/model/item_support.h"
#include "plugin/archive/internal/read/slice_record_pin.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x62B9D04F7E3A1C85;

// Record tags.
constexpr uint16_t kTagHeader = 1;
constexpr uint16_t kTagFinish = 8;
constexpr uint16_t kTagFinishWithError = 10;
constexpr uint16_t kTagSkip = 11;
constexpr uint16_t kTagSync = 12;
constexpr uint16_t kTagBlockEnd = 14;
// Records from this tag on start their body with a 4-byte length, so a reader can step over one it
// does not know. Records below it carry no such length.
constexpr uint16_t kFirstFramedTag = 64;
constexpr uint16_t kTagItemTree = 64;
constexpr uint16_t kTagSessionId = 66;
constexpr uint16_t kTagSessionInfo = 67;
constexpr uint16_t kTagInvalidatedIds = 72;
constexpr uint16_t kTagInvalidatedRuns = 73;
constexpr uint16_t kTagAttributeCounts = 74;
constexpr uint16_t kTagLinks = 80;
constexpr uint16_t kTagStreamSizes = 96;
constexpr uint16_t kTagUnitInfo = 112;
constexpr uint16_t kTagProperties = 128;
constexpr uint16_t kTagHighWaterMark = 144;
// A format number whose high byte passes this is a version readers do not know.
constexpr uint16_t kLastSupportedFormatHighByte = 2;

// An 8-byte item id, an 8-byte unit offset and a 4-byte offset inside the unit.
constexpr uint32_t kRawItemOffsetBytes = 20;
// An 8-byte item id and a 4-byte offset; the unit offset is the block offset of the handler.
constexpr uint32_t kRawItemOffsetLocalBytes = 12;

// `bytes` may be at most 8, the size of the buffer. A short read throws, so callers never see a
// partial number.
uint64_t ReadNumber(SimpleInputStream& stream, uint32_t bytes) {
  uint8_t buffer[8];
  if (stream.Read(buffer, bytes) != bytes) {
    throw MakeReadError(TARVO_ERROR_SITE(kSiteConstant), stream.GetError());
  }
  return GetLittleEndian(buffer, bytes);
}

void ReadExactly(SimpleInputStream& stream, void* destination, uint32_t bytes) {
  if (bytes != 0 && stream.Read(destination, bytes) != bytes) {
    throw MakeReadError(TARVO_ERROR_SITE(kSiteConstant), stream.GetError());
  }
}

void SkipExactly(SimpleInputStream& stream, uint64_t bytes) {
  if (bytes != 0 && stream.Skip(bytes) != bytes) {
    throw MakeReadError(TARVO_ERROR_SITE(kSiteConstant), stream.GetError());
  }
}

// The length is read first, as the inner call, and does not count itself: a length of 5 moves the
// stream by 9 bytes.
void SkipRecordBody(SimpleInputStream& stream) { SkipExactly(stream, ReadNumber(stream, 4)); }

LinkageHandler::Area AreaOf(const std::optional<RawRange>& range) {
  if (!range) return std::nullopt;
  return StreamPlainDataContainer{
      range->manager, {range->unit_offset, range->offset_in_unit}, range->size};
}

std::optional<StreamPlainDataContainer> AreaOf(const std::unique_ptr<InputStream>& slice) {
  if (!slice) return std::nullopt;
  return StreamPlainDataContainer{&slice->GetManager(), slice->GetPosition(), slice->GetSize()};
}

}  // namespace

std::unique_ptr<LinkageHandler> LinkageHandler::Copy() const {
  return std::make_unique<LinkageHandler>(block_offset_, pairs_, reversed_, positions_, local_);
}

// Runs on the first position lookup. Entries keep their stream order and are not sorted here, so
// both tables must already ascend by item id for the search in `FindItemPosition`.
void LinkageHandler::LoadTables() {
  if (loaded_) return;
  loaded_ = true;
  auto load = [](const Area& area, uint32_t entry_bytes, bool local, uint64_t base) {
    std::vector<Entry> table;
    if (!area) return table;
    const uint32_t count = area->CountOf(entry_bytes);
    std::vector<uint8_t> bytes(size_t{count} * entry_bytes);
    area->ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* entry = &bytes[size_t{i} * entry_bytes];
      const uint64_t id = GetLittleEndian<uint64_t>(entry);
      // A local entry with id 7 and offset 40, in a handler whose block offset is 4096, becomes
      // {7, {4096, 40}}. A full entry brings its own unit offset and ignores `base`.
      table.push_back(local ? Entry{id, {base, GetLittleEndian<uint32_t>(entry + 8)}}
                            : Entry{id,
                                    {GetLittleEndian<uint64_t>(entry + 8),
                                     GetLittleEndian<uint32_t>(entry + 16)}});
    }
    return table;
  };
  position_table_ = load(positions_, kRawItemOffsetBytes, false, block_offset_);
  local_table_ = load(local_, kRawItemOffsetLocalBytes, true, block_offset_);
}

// Not const, since the first call fills the caches. The full table is searched before the local
// one, so its entry wins if both hold the id.
StreamPosition LinkageHandler::FindItemPosition(uint64_t item_id) {
  LoadTables();
  for (const std::vector<Entry>* table : {&position_table_, &local_table_}) {
    auto found = std::lower_bound(table->begin(), table->end(), item_id,
                                  [](const Entry& entry, uint64_t id) { return entry.id < id; });
    if (found != table->end() && found->id == item_id) return found->position;
  }
  return kInvalidPosition;
}

std::optional<uint64_t> LinkageHandler::FindLinkedItem(uint64_t item_id) const {
  if (!pairs_) return std::nullopt;
  // Binary search over the area itself: pairs ascend by item id.
  uint32_t low = 0;
  uint32_t count = pairs_->CountOf(kLinkedItemsBytes);
  while (count > 0) {
    const uint32_t half = count / 2;
    // The strict comparison makes the search settle on the first of several equal ids. With ids 3,
    // 5, 5, 9 and item 5, it probes index 2, then 1, then 0, and ends with `low` at 1.
    if (pairs_->ReadU64((low + half) * kLinkedItemsBytes) < item_id) {
      low += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  // `low` equals the count when every id is smaller or the area is empty, so the range test has to
  // come before the read.
  if (low >= pairs_->CountOf(kLinkedItemsBytes) ||
      pairs_->ReadU64(low * kLinkedItemsBytes) != item_id) {
    return std::nullopt;
  }
  return pairs_->ReadU64(low * kLinkedItemsBytes + 8);
}

// The storage exists from the start, so `ReadProperties` can load into it without a null check.
InputSession::InputSession()
    : properties_(std::make_shared<SerializableOptimizedKeyValueStorage>()) {}

// The high-water mark lives in its own field and is all ones until its record is read. Other kinds
// come from the size table and give 0 while it has no sizes by type.
uint64_t InputSession::GetDataSize(uint32_t kind) const {
  if (kind == kHighWaterMarkKind) return high_water_mark_;
  const uint64_t size = data_sizes_.SizeByType(kind);
  return data_sizes_.HasSizesByType() ? size : 0;
}

void InputSession::SubtractDataSize(uint32_t kind, uint32_t count) {
  uint64_t& size = data_sizes_.SizeByType(kind);
  if (!data_sizes_.HasSizesByType()) return;
  // Stops at zero, because the unsigned value would otherwise wrap: a size of 10 less 25 leaves 0.
  size -= std::min<uint64_t>(size, count);
}

// Built once, on the first call, and the same object is returned afterwards. The strategies, the
// completed count and the attribute counts should therefore be settled before anyone asks for it.
InvalidateItemsSupp& InputSession::GetInvalidateSupp() {
  if (!invalidate_supp_) {
    invalidate_supp_ =
        std::make_unique<InputSessionInvalidateSupp>(strategies_, completed_, attribute_counts_);
  }
  return *invalidate_supp_;
}

void InputSession::CopyDataSizesFrom(const InputSession& other) {
  // Without this test a source with no sizes would overwrite the ones already held here.
  if (!other.data_sizes_.HasSizesByType()) return;
  data_sizes_ = other.data_sizes_;
}

// The map is keyed by each session's last item id. With 100 -> {500, 40} and 200 -> {800, 30},
// item 150 gives {800, 300, 0} and item 50 gives {500, 500, 40}, the first session counting as all
// growth. Item 100 already falls to the second entry, since the key must be strictly above it.
std::array<uint64_t, 3> InputSession::FindSessionSizes(uint64_t item_id) const {
  auto found = session_sizes_.upper_bound(item_id);
  if (found == session_sizes_.end()) return {0, 0, 0};
  const auto [size, high_water] = found->second;
  if (found == session_sizes_.begin()) return {size, size, high_water};
  const auto [previous_size, previous_high_water] = std::prev(found)->second;
  auto growth = [](uint64_t now, uint64_t before) { return now > before ? now - before : 0; };
  return {size, growth(size, previous_size), growth(high_water, previous_high_water)};
}

// The first larger offset is also the nearest one only because handlers ascend by block offset,
// the order `ReadLinks` enforces.
uint64_t InputSession::FindNextLinkageOffset(uint16_t kind, uint64_t block_offset) const {
  auto handlers = linkage_.find(kind);
  if (handlers == linkage_.end()) return ~uint64_t{0};
  for (const auto& handler : handlers->second) {
    if (handler->GetLinkageAbsoluteBlockOffset() > block_offset) {
      return handler->GetLinkageAbsoluteBlockOffset();
    }
  }
  return ~uint64_t{0};
}

// Finds an exact match only. The session keeps ownership of the handler, which is returned
// non-const so that `FindItemPosition` can fill its caches.
LinkageHandler* InputSession::FindLinkageHandler(uint16_t kind, uint64_t block_offset) const {
  auto handlers = linkage_.find(kind);
  if (handlers == linkage_.end()) return nullptr;
  auto found =
      std::lower_bound(handlers->second.begin(), handlers->second.end(), block_offset,
                       [](const std::unique_ptr<LinkageHandler>& handler, uint64_t offset) {
                         return handler->GetLinkageAbsoluteBlockOffset() < offset;
                       });
  if (found == handlers->second.end() ||
      (*found)->GetLinkageAbsoluteBlockOffset() != block_offset) {
    return nullptr;
  }
  return found->get();
}

// Both steps use the same handler: the pair gives the linked id, then the offset tables give that
// id's position. A linked item without a stored position counts as not found.
std::optional<LinkedPosition> InputSession::FindLinkedPosition(uint16_t kind, uint64_t block_offset,
                                                               uint64_t item_id) const {
  LinkageHandler* handler = FindLinkageHandler(kind, block_offset);
  if (handler == nullptr) return std::nullopt;
  const std::optional<uint64_t> linked = handler->FindLinkedItem(item_id);
  if (!linked) return std::nullopt;
  const StreamPosition position = handler->FindItemPosition(*linked);
  if (!IsValidPosition(position)) return std::nullopt;
  return LinkedPosition{*linked, position};
}

// Reads one session's records; a failure of any record is wrapped with the stream's position.
class SessionLoader {
 public:
  // Keeps references, so the session and the stream must outlive the loader. `pin_budget` may be
  // null, which turns pinning off.
  SessionLoader(InputSession& session, SequenceInputStream& stream, uint64_t* pin_budget)
      : session_(session), stream_(stream), pin_budget_(pin_budget) {}

  SessionLoad Run() {
    while (true) {
      const StreamPosition record_start = stream_.GetAbsolutePosition();
      uint8_t tag_bytes[2];
      // Running out of bytes at a tag, even with one byte left, is an ending and not an error.
      // Whether a header was read decides between no session at all and a broken one, whose item
      // tree is marked incomplete.
      if (stream_.Read(tag_bytes, 2) != 2) {
        if (!session_.HasHeader()) return SessionLoad::kNoSession;
        session_.item_tree_.SetIncomplete();
        return SessionLoad::kBroken;
      }
      const uint16_t tag = GetLittleEndian<uint16_t>(tag_bytes);
      std::optional<SessionLoad> ended;
      try {
        ended = HandleRecord(tag);
      } catch (const Common::Error& error) {
        // A record cut by the end of the metadata is named by where it began.
        const StreamPosition at = IsValidPosition(stream_.GetAbsolutePosition())
                                      ? stream_.GetAbsolutePosition()
                                      : record_start;
        Common::Error wrapped = MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE(kSiteConstant), at);
        SetErrorCause(wrapped, error);
        throw wrapped;
      }
      if (ended) return *ended;
    }
  }

 private:
  // A header counts as present once its creation time is non-zero.
  void NeedsHeader() const {
    if (!session_.HasHeader()) throw MakeMetadataCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
  }

  // Returns a value when the record ends the session and nullopt when the loop should go on to the
  // next tag.
  std::optional<SessionLoad> HandleRecord(uint16_t tag) {
    switch (tag) {
      case kTagHeader:
        return ReadHeader();
      case kTagFinish:
        NeedsHeader();
        session_.last_item_id_ = ReadNumber(stream_, 8);
        return SessionLoad::kComplete;
      case kTagFinishWithError:
      case kTagSync:
        NeedsHeader();
        session_.last_item_id_ = ReadNumber(stream_, 8);
        session_.item_tree_.SetIncomplete();
        return SessionLoad::kUnfinished;
      case kTagSkip:
        NeedsHeader();
        return SessionLoad::kSkipped;
      case kTagBlockEnd:
        // Invalidations read so far are covered by a finished block. Two strategies before this
        // record and one after it leave the count at 2; with no such record it stays at -1.
        session_.completed_ = static_cast<int32_t>(session_.strategies_.size());
        return std::nullopt;
      case kTagItemTree:
        NeedsHeader();
        ReadItemTree();
        return std::nullopt;
      case kTagSessionId:
        // The body is skipped before the decision, so the stream stands behind this record either
        // way. Once a header has been read, the id belongs to the next session and ends this one.
        SkipRecordBody(stream_);
        if (session_.HasHeader()) return SessionLoad::kUnfinished;
        return std::nullopt;
      case kTagSessionInfo:
        ReadPrefix(session_.info_.data(), kSessionInfoBytes);
        return std::nullopt;
      case kTagInvalidatedIds:
      case kTagInvalidatedRuns:
        NeedsHeader();
        ReadInvalidation(tag);
        return std::nullopt;
      case kTagAttributeCounts:
        NeedsHeader();
        ReadAttributeCounts();
        return std::nullopt;
      case kTagLinks:
        NeedsHeader();
        ReadLinks();
        return std::nullopt;
      case kTagStreamSizes:
        ReadStreamSizes();
        return std::nullopt;
      case kTagUnitInfo:
        ReadUnitInfo();
        return std::nullopt;
      case kTagProperties:
        ReadProperties();
        return std::nullopt;
      case kTagHighWaterMark: {
        // A body shorter than 8 bytes is zero-extended: the two bytes 10 27 (hex) give 10000.
        uint8_t value[8] = {};
        ReadPrefix(value, sizeof value);
        session_.high_water_mark_ = GetLittleEndian<uint64_t>(value);
        return std::nullopt;
      }
      default:
        // An unknown tag below the framed range has no length to skip by, so the next record
        // cannot be found.
        if (tag < kFirstFramedTag) {
          throw MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE(kSiteConstant),
                                             stream_.GetAbsolutePosition());
        }
        SkipRecordBody(stream_);
        return std::nullopt;
    }
  }

  std::optional<SessionLoad> ReadHeader() {
    if (session_.HasHeader()) throw MakeMetadataCorruptedError(TARVO_ERROR_SITE(kSiteConstant));
    uint8_t bytes[kSessionHeaderBytes];
    ReadExactly(stream_, bytes, sizeof bytes);
    SessionHeader& header = session_.header_;
    header.format_number = GetLittleEndian<uint16_t>(bytes);
    header.creation_time = GetLittleEndian<uint64_t>(bytes + 2);
    // The bias is signed: 0xFFC4 means -60.
    header.time_zone_bias = static_cast<int16_t>(GetLittleEndian<uint16_t>(bytes + 10));
    header.flags = GetLittleEndian<uint16_t>(bytes + 12);
    // 0x2FF still passes, while 0x300 has high byte 3 and is refused. The header fields are
    // already filled by then, so the caller can look at the format number.
    if ((header.format_number >> 8) > kLastSupportedFormatHighByte) {
      return SessionLoad::kUnsupported;
    }
    return std::nullopt;
  }

  // Clears `size` bytes, keeps the record's first bytes there and skips the rest of its body.
  void ReadPrefix(uint8_t* destination, size_t size) {
    std::memset(destination, 0, size);
    const uint64_t length = ReadNumber(stream_, 4);
    // A 60-byte body read into 48 bytes keeps 48 and skips 12; a 20-byte body keeps 20 and leaves
    // 28 zeros.
    const uint32_t kept = static_cast<uint32_t>(std::min<uint64_t>(length, size));
    ReadExactly(stream_, destination, kept);
    SkipExactly(stream_, length - kept);
  }

  // The body is a root id (8 bytes), a chain length (4), the chain, and then the children part.
  // The length checks run in 64 bits, so adding 4 to the chain length cannot wrap.
  void ReadItemTree() {
    const uint64_t length = ReadNumber(stream_, 4);
    const uint64_t root = ReadNumber(stream_, 8);
    if (length < 8) throw CorruptedHere();
    const uint64_t chain_length = ReadNumber(stream_, 4);
    if (length - 8 < chain_length + 4) throw CorruptedHere();
    if (chain_length > 0) {
      std::unique_ptr<InputStream> chain =
          stream_.SliceFromCurrent(static_cast<uint32_t>(chain_length));
      // Each chain entry is filed under the one before it, so the chain describes a path
      // downwards: ids 5 and 9 put 5 under 0 and 9 under 5.
      uint64_t parent = 0;
      uint8_t id_bytes[8];
      while (chain->Read(id_bytes, 8) == 8) {
        const uint64_t id = GetLittleEndian<uint64_t>(id_bytes);
        std::unique_ptr<InputStream> record = chain->SliceFromCurrent();
        session_.item_tree_.AddItem(id, parent, record);
        parent = id;
      }
    }
    // The 12 covers the root id and the chain length. A length of 100 with a chain of 40 leaves 48
    // bytes of children; with nothing left, no child list is added.
    const uint64_t rest = length - chain_length - 12;
    if (rest > 0) {
      std::unique_ptr<InputStream> part = stream_.SliceFromCurrent(static_cast<uint32_t>(rest));
      // Its unit is at hand now; the walks of the slices come once it may have left the cache.
      if (root == kItemIdRoot && pin_budget_ != nullptr) PinSliceRecords(*part, *pin_budget_);
      // Ownership of the part moves into the tree here, so any pinning has to happen before this
      // line.
      session_.item_tree_.AddChildList(root, std::move(part));
    }
  }

  Common::Error CorruptedHere() const {
    return MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE(kSiteConstant),
                                        stream_.GetAbsolutePosition());
  }

  void ReadInvalidation(uint16_t tag) {
    const std::unique_ptr<InputStream> slice = stream_.SliceFromCurrent();
    const std::optional<StreamPlainDataContainer> area = AreaOf(slice);
    // Points to a local that ends with this method, so a strategy must not hold on to the pointer.
    // It is null when the record yields no slice.
    const StreamPlainDataContainer* pointer = area ? &*area : nullptr;
    // The order of this list matters, because the completed count refers to its first entries.
    session_.strategies_.push_back(tag == kTagInvalidatedIds ? CreateInvalidationStrategy(pointer)
                                                             : CreateRunListSetStrategy(pointer));
  }

  void ReadAttributeCounts() {
    const std::unique_ptr<InputStream> slice = stream_.SliceFromCurrent();
    if (!slice) return;
    uint8_t id_bytes[8];
    // Entries follow each other until no full id is left. A later entry for the same item replaces
    // its earlier counts as a whole.
    while (slice->Read(id_bytes, 8) == 8) {
      const uint64_t id = GetLittleEndian<uint64_t>(id_bytes);
      const uint64_t pairs = ReadNumber(*slice, 4);
      std::map<uint32_t, uint32_t> counts;
      for (uint64_t i = 0; i < pairs; ++i) {
        // Read in its own statement because an assignment evaluates its right side first, which
        // would swap index and count.
        const auto index = static_cast<uint32_t>(ReadNumber(*slice, 4));
        counts[index] = static_cast<uint32_t>(ReadNumber(*slice, 4));
      }
      session_.attribute_counts_[id] = std::move(counts);
    }
  }

  void ReadLinks() {
    const std::unique_ptr<InputStream> slice = stream_.SliceFromCurrent();
    if (!slice) throw MakeReadError(TARVO_ERROR_SITE(kSiteConstant), stream_.GetError());
    // Taken from the slice before anything is read from it; it serves as the handler's lookup key
    // and as the base of its local offsets.
    const uint64_t block_offset = slice->GetPosition().unit_offset;
    const auto kind = static_cast<uint16_t>(ReadNumber(*slice, 2));
    // The four areas lie one after another, so these statements must keep their order. The last
    // one takes whatever remains of the slice.
    const LinkageHandler::Area pairs = AreaOf(slice->RawAccessFromCurrent());
    const LinkageHandler::Area reversed = AreaOf(slice->RawAccessFromCurrent());
    const LinkageHandler::Area positions = AreaOf(slice->RawAccessFromCurrent());
    const LinkageHandler::Area local = AreaOf(slice->RawAccessToEnd());
    auto& handlers = session_.linkage_[kind];
    // Block offsets must rise strictly within a kind, since `FindLinkageHandler` searches by
    // halves; a repeated offset is refused too.
    if (!handlers.empty() && handlers.back()->GetLinkageAbsoluteBlockOffset() >= block_offset) {
      throw CorruptedHere();
    }
    handlers.push_back(
        std::make_unique<LinkageHandler>(block_offset, pairs, reversed, positions, local));
  }

  void ReadStreamSizes() {
    const std::unique_ptr<InputStream> slice = stream_.SliceFromCurrent();
    if (!slice) throw MakeReadError(TARVO_ERROR_SITE(kSiteConstant), stream_.GetError());
    // Read ahead of the call because the order in which arguments are evaluated is not fixed.
    const uint64_t kind0 = ReadNumber(*slice, 8);
    session_.data_sizes_.InitSizeByType(kind0, ReadNumber(*slice, 8));
  }

  void ReadUnitInfo() {
    SkipExactly(stream_, 4);
    const uint64_t first = ReadNumber(stream_, 8);
    const uint64_t last = ReadNumber(stream_, 8);
    // Sliced before the duplicate test, so the stream moves past the entries even when the range
    // is dropped. The range read first for a given `first` is the one kept.
    std::unique_ptr<InputStream> entries = stream_.SliceFromCurrent();
    if (session_.unit_info_.count(first) == 0) {
      AddUnitInfoRange(session_.unit_info_, first, last, std::move(entries));
    }
  }

  void ReadProperties() {
    const std::unique_ptr<InputStream> slice = stream_.SliceFromCurrent();
    if (!slice) throw MakeReadError(TARVO_ERROR_SITE(kSiteConstant), stream_.GetError());
    // The slice opens with a length-framed part that is stepped over, so the storage loads from
    // what follows it.
    SkipRecordBody(*slice);
    SimpleInputStreamToIFile file(*slice);
    session_.properties_->Load(file);
  }

  InputSession& session_;
  SequenceInputStream& stream_;
  uint64_t* pin_budget_;
};

SessionLoad LoadSession(InputSession& session, SequenceInputStream& stream, uint64_t* pin_budget) {
  return SessionLoader(session, stream, pin_budget).Run();
}

namespace {

// Walks entries [index, end) of a pairs table, yielding each entry's second id.
class OnPlainItemIdEnumeratorImpl : public ItemIdEnumerator {
 public:
  OnPlainItemIdEnumeratorImpl(const StreamPlainDataContainer& area, uint32_t index, uint32_t end)
      : area_(area), index_(index), end_(end) {}
  uint64_t NextId() override {
    // All ones marks the end, and further calls repeat it because the index no longer moves.
    if (index_ == end_) return ~uint64_t{0};
    return area_.ReadU64(index_++ * kLinkedItemsBytes + 8);
  }

 private:
  StreamPlainDataContainer area_;
  uint32_t index_;
  uint32_t end_;
};

}  // namespace

// Searches the reversed area, where the first id is the item pointed to and the second the item
// that links to it. Null stands for a missing handler, a missing reversed area or no matching
// entry.
std::unique_ptr<ItemIdEnumerator> CreateLinkItemIdEnumerator(const InputSession& session,
                                                             uint16_t kind, uint64_t block_offset,
                                                             uint64_t item_id) {
  const LinkageHandler* handler = session.FindLinkageHandler(kind, block_offset);
  if (handler == nullptr || !handler->reversed()) return nullptr;
  const StreamPlainDataContainer& area = *handler->reversed();
  const uint32_t count = area.CountOf(kLinkedItemsBytes);
  // First entry whose first id is not below (or, for the end, above) the item id.
  auto bound = [&](bool upper) {
    uint32_t low = 0;
    uint32_t size = count;
    while (size > 0) {
      const uint32_t half = size / 2;
      const uint64_t id = area.ReadU64((low + half) * kLinkedItemsBytes);
      // With first ids 4, 7, 7, 9 and item 7, the lower bound is 1 and the upper bound 3, so
      // entries 1 and 2 are walked.
      if (upper ? id <= item_id : id < item_id) {
        low += half + 1;
        size -= half + 1;
      } else {
        size = half;
      }
    }
    return low;
  };
  const uint32_t begin = bound(false);
  const uint32_t end = bound(true);
  if (begin == end) return nullptr;
  // The enumerator keeps its own copy of the area and does not refer back to the handler.
  return std::make_unique<OnPlainItemIdEnumeratorImpl>(area, begin, end);
}

}  // namespace ArchiveApi
