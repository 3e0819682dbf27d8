/*
 * Turns the invalidation records of a session into lookups and answers whether an item is
 * invalidated. The two factory functions read a record's area in one go through
 * `StreamPlainDataContainer`, decode it and pick a strategy; damaged sizes and short reads surface
 * there as errors, not during later lookups. `InputSessionInvalidateSupp` then combines the
 * session's strategies and attribute counts with those added since, and the additions win.
 */
#include "plugin/archive/internal/read/invalidation.h"

#include <algorithm>

#include "plugin/archive/block/archive_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/system/little_endian.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x4F8A2C6E1D3B9075;
constexpr uint32_t kIdBytes = 8;
// A u64 and a u32 packed without padding. An `InvalidatedRange` in memory may be larger, so runs
// are decoded field by field and not copied over.
constexpr uint32_t kRangeBytes = 12;
// A bitmap is chosen while it costs less than 16 bytes per recorded id.
constexpr uint64_t kBitsPerIdLimit = 128;

// Leaves `*count` untouched when it returns false, so lookups can be tried one after the other on
// the same output.
bool Lookup(const AttributeCounts& counts, uint64_t id, uint32_t index, uint32_t* count) {
  auto item = counts.find(id);
  if (item == counts.end()) return false;
  auto attribute = item->second.find(index);
  if (attribute == item->second.end()) return false;
  *count = attribute->second;
  return true;
}

}  // namespace

// An empty area gives 0. With 8-byte elements 16 bytes give 2, while 20 bytes leave 4 over and
// throw.
uint32_t StreamPlainDataContainer::CountOf(uint32_t element_bytes) const {
  // The size comes from the metadata: one that leaves part of an element is damage.
  if (size % element_bytes != 0) {
    throw MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE(kSiteConstant), position);
  }
  return size / element_bytes;
}

void StreamPlainDataContainer::ReadAt(uint32_t offset, void* destination, uint32_t count) const {
  // The sum is taken in 64 bits, since two large 32-bit values could wrap and pass the check. The
  // bounds come first, so the manager is not asked for bytes beyond the area; a short read ends in
  // the same error.
  if (uint64_t{offset} + count > size ||
      manager->ReadAt(position.unit_offset, position.offset_in_unit + offset, destination, count) !=
          count) {
    throw MakeReadError(TARVO_ERROR_SITE(kSiteConstant),
                        MakeUnexpectedEndOfStreamError(TARVO_ERROR_SITE(kSiteConstant)));
  }
}

uint64_t StreamPlainDataContainer::ReadU64(uint32_t offset) const {
  uint8_t bytes[8];
  ReadAt(offset, bytes, 8);
  return GetLittleEndian<uint64_t>(bytes);
}

// One bit per id of the span, with bit 0 standing for `first`: with a first id of 1000, id 1004
// sets bit 4.
VectorStrategy::VectorStrategy(uint64_t first, uint64_t last, const std::vector<uint64_t>& ids)
    : RunListStrategy(first, last), bits_(last - first + 1) {
  for (const uint64_t id : ids) {
    // Ids outside the record's own first and last come only from damage; they are not held.
    if (first <= id && id <= last) bits_[id - first] = true;
  }
}

bool VectorStrategy::Contains(uint64_t id) const {
  // The range test has to come first, because the bits are indexed without a check.
  return RunListStrategy::Contains(id) && bits_[id - first_];
}

// Needs at least one id, in ascending order. The base class is initialized before `ids_`, so
// `front` and `back` are read while the vector is still filled.
MapStrategy::MapStrategy(std::vector<uint64_t> ids)
    : RunListStrategy(ids.front(), ids.back()), ids_(std::move(ids)) {}

bool MapStrategy::Contains(uint64_t id) const {
  if (!RunListStrategy::Contains(id)) return false;
  // The binary search relies on the ascending order; the range test above already turns away ids
  // outside the list.
  auto found = std::lower_bound(ids_.begin(), ids_.end(), id);
  return found != ids_.end() && *found == id;
}

bool RunListSetStrategy::Contains(uint64_t id) const {
  const uint64_t target = id - 1;
  auto found = std::lower_bound(runs_.begin(), runs_.end(), target,
                                [](const InvalidatedRange& run, uint64_t value) {
                                  // A run's last id is first + count - 1. With runs 10 to 14 and
                                  // 20 to 21, id 20 searches for 19, passes the run ending at 14
                                  // and lands on the second one. Id 15 searches for 14, stays at
                                  // the first run and fails the upper bound below.
                                  return run.first + run.count - 1 < value;
                                });
  if (found == runs_.end() || id < found->first) return false;
  return id <= found->first + found->count - 1;
}

bool RunListSetStrategy::IsEmpty() const {
  // A run with count 0 names no id, so a list made up of such runs is as empty as no list.
  return std::all_of(runs_.begin(), runs_.end(),
                     [](const InvalidatedRange& run) { return run.count == 0; });
}

// A null area and one of size 0 both give the base strategy, which holds nothing; otherwise the
// first and last ids decide the shape.
std::shared_ptr<InvalidationStrategy> CreateInvalidationStrategy(
    const StreamPlainDataContainer* area) {
  const uint32_t count = area ? area->CountOf(kIdBytes) : 0;
  if (count == 0) return std::make_shared<InvalidationStrategy>();
  const uint64_t first = area->ReadU64(0);
  const uint64_t last = area->ReadU64((count - 1) * kIdBytes);
  const uint64_t span = last - first + 1;
  std::vector<uint8_t> bytes(size_t{count} * kIdBytes);
  // `count` came from dividing a 32-bit size by 8, so the byte count fits in 32 bits again and the
  // cast loses nothing.
  area->ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
  std::vector<uint64_t> ids(count);
  for (uint32_t i = 0; i < count; ++i) ids[i] = GetLittleEndian<uint64_t>(&bytes[i * kIdBytes]);
  // A span as long as the list is a run only when the ids are the run's: a damaged list of that
  // span would otherwise invalidate ids it never names.
  bool consecutive = span == count;
  // Stops at the first mismatch. For 5, 5, 5, 8 the span is 4 like the count, but the second id is
  // 5 where a run would have 6.
  for (uint32_t i = 0; consecutive && i < count; ++i) consecutive = ids[i] == first + i;
  if (consecutive) return std::make_shared<RunListStrategy>(first, last);
  // `last < first` is damage: a span that wrapped is never chosen as a bitmap.
  if (last >= first && span / kBitsPerIdLimit < count) {
    return std::make_shared<VectorStrategy>(first, last, ids);
  }
  return std::make_shared<MapStrategy>(std::move(ids));
}

std::shared_ptr<RunListSetStrategy> CreateRunListSetStrategy(const StreamPlainDataContainer* area) {
  const uint32_t count = area ? area->CountOf(kRangeBytes) : 0;
  std::vector<InvalidatedRange> runs(count);
  // With no runs the area may be null, so it must not be read; the result is a strategy over an
  // empty list.
  if (count != 0) {
    std::vector<uint8_t> bytes(size_t{count} * kRangeBytes);
    area->ReadAt(0, bytes.data(), static_cast<uint32_t>(bytes.size()));
    for (uint32_t i = 0; i < count; ++i) {
      runs[i] = {GetLittleEndian<uint64_t>(&bytes[i * kRangeBytes]),
                 GetLittleEndian<uint32_t>(&bytes[i * kRangeBytes + 8])};
    }
  }
  return std::make_shared<RunListSetStrategy>(std::move(runs));
}

bool StrategyContains(const std::shared_ptr<InvalidationStrategy>& strategy, uint64_t id) {
  if (!strategy) {
    // A missing strategy is reported and then treated as holding nothing, so the caller goes on to
    // the next one.
    SafeAssertFailed("Strategy", __FILE__, __LINE__);
    return false;
  }
  return strategy->Contains(id);
}

uint8_t InputSessionInvalidateSupp::IsItemInvalidated(uint64_t id) {
  // Ids added since opening are asked first and answer 1, even if a completed strategy holds the
  // same id.
  if (added_.count(id) != 0) return 1;
  for (size_t i = 0; i < strategies_.size(); ++i) {
    // The first strategy holding the id decides. The list is in record order, so positions below
    // `completed_` are the records before the last block end.
    if (StrategyContains(strategies_[i], id)) return i < completed_ ? 2 : 1;
  }
  return 0;
}

bool InputSessionInvalidateSupp::MayHaveInvalidatedItems() {
  if (!added_.empty()) return true;
  return std::any_of(strategies_.begin(), strategies_.end(),
                     [](const std::shared_ptr<InvalidationStrategy>& strategy) {
                       // Null entries are passed over quietly here, without the report
                       // `StrategyContains` makes.
                       return strategy && !strategy->IsEmpty();
                     });
}

void InputSessionInvalidateSupp::SetAttributesCount(uint64_t id, uint32_t index, uint32_t count) {
  // The comparison is with a count set here earlier; the session's own count is not consulted. A
  // raise is reported but still stored below.
  auto [attribute, inserted] = added_counts_[id].try_emplace(index, count);
  if (!inserted && count > attribute->second) {
    SafeAssertFailed(
        "newAttributesCount <= attributeResult.first->second && \"Couldn't increase attributes "
        "count.\"",
        __FILE__, __LINE__);
  }
  attribute->second = count;
}

bool InputSessionInvalidateSupp::GetAttributesCount(uint64_t id, uint32_t index, uint32_t* count) {
  // Added counts shadow those of the session, which are looked up only when nothing was set for
  // this id and index.
  return Lookup(added_counts_, id, index, count) || Lookup(session_counts_, id, index, count);
}

}  // namespace ArchiveApi
