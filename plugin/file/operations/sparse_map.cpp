/*
 * Keeps the freeable parts of a file as disjoint ranges in `ranges_` and only ever shrinks them.
 * The constructor asks the file for its allocation and drops units without any; each exclusion
 * cuts more away and marks `total_` as stale. The next size query or execution then runs `Update`,
 * which walks the remaining ranges, asks the file again where the first answer ended, drops units
 * not worth freeing and stores the new sum. `Execute` sends what is left to the file. The first
 * answer stays in `answer_`, because its cluster and unit govern all later steps.
 */
#include "plugin/file/operations/sparse_map.h"

#include <algorithm>
#include <iterator>

#include "plugin/file/model/file_errors.h"
#include "plugin/file/model/file_requests.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"
#include "plugin/foundation/errors/trace.h"

namespace {

constexpr uint64_t kSiteConstant = 0x0B5E7A41D92C6F30;
constexpr uint64_t kFallbackCluster = 4096;
constexpr uint64_t kMaxPercent = 100;

// The new error names the failed operation, and the file's own error stays reachable as its cause.
[[noreturn]] void ThrowWithCause(const Common::LineTag& site, uint32_t code,
                                 const Common::Error& cause) {
  Common::Error error = MakeFileError(site, code);
  throw SetErrorCause(error, cause);
}

[[noreturn]] void ThrowInconsistent(const char* function, int32_t line) {
  throw MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, function, line), kFileReadError);
}

// Adding the remainder test instead of `divisor - 1` avoids overflow for values near the top of
// the range.
uint64_t CeilDiv(uint64_t value, uint64_t divisor) {
  return value / divisor + (value % divisor != 0);
}

// `percent` percent of `bytes`, rounded down, without overflow.
uint64_t PercentOf(uint64_t bytes, uint64_t percent) {
  // The product is formed in 128 bits; 10 percent of 65536 gives 6553.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(bytes) * percent / 100);
}

// Where the described part of the file ends for the walk: the answer's end, rounded up to a whole
// unit when more of the file follows.
uint64_t WalkLimit(const AllocationRequest& answer, uint64_t end) {
  const uint64_t unit = answer.unit;
  // With unit 65536 and `end` 262144, an answer ending at 100000 gives 131072, while one ending at
  // 200000 stays as it is, since less than a unit follows.
  if (answer.position + unit >= end) return answer.position;
  return CeilDiv(answer.position, unit) * unit;
}

// Counts [start, limit) as allocated: the answer of a file that does not describe its allocation.
void FillAllocated(AllocationRequest& request, uint64_t start, uint64_t limit) {
  request.position = limit;
  request.cluster = kFallbackCluster;
  // A limit below one cluster would make the unit 0.
  request.unit = std::max(limit / kFallbackCluster * kFallbackCluster, kFallbackCluster);
  // One unit spans nearly the whole file, so one or two entries do. A limit of 100000 gives unit
  // 98304 and the entries 98304 and 1696.
  request.allocated.assign(CeilDiv(limit - start, request.unit), request.unit);
  if (!request.allocated.empty() && limit % request.unit != 0) {
    request.allocated.back() = limit % request.unit;
  }
}

}  // namespace

SparseMap::SparseMap(file_object& file, int64_t end, int64_t granularity, uint64_t percent,
                     uint64_t block_size)
    : file_(file),
      end_(end),
      granularity_(granularity),
      percent_(std::min(percent, kMaxPercent)),
      block_size_(block_size) {
  if (end < 0) {
    throw MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "CheckParameters", 27),
                        kFileInvalidUsage);
  }
  if (granularity < 0) {
    throw MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "CheckParameters", 30),
                        kFileInvalidUsage);
  }
  // An error already in the slot would later be taken for the failure of the allocation request.
  if (file.HasError()) {
    ThrowWithCause(TARVO_ERROR_SITE_AT(kSiteConstant, "CheckParameters", 33), kFileReadError,
                   file.GetError());
  }
  const uint64_t map_end = static_cast<uint64_t>(end);
  // With no ranges and `total_` at 0, the other methods return early and never divide by the
  // cluster and unit, which are still 0 here.
  if (map_end < block_size || map_end == 0) return;
  supported_ = RequestAllocation(answer_, 0, map_end, nullptr);
  ranges_.emplace(0, map_end);
  if (supported_) RemoveUnallocatedUnits(answer_, 0);
  // A stale total makes the first size query run the walk. If the file reported no allocated unit,
  // the total stays 0.
  if (!ranges_.empty() || !supported_) total_ = -1;
}

bool SparseMap::RequestAllocation(AllocationRequest& request, uint64_t start, uint64_t limit,
                                  const AllocationRequest* initial) {
  request = AllocationRequest();
  request.position = start;
  file_.IOCTL(&request);
  if (file_.HasError()) {
    // Taking the error out empties the slot, so that later requests on the file are not judged by
    // it.
    const Common::Error cause = TakeFileObjectError(file_);
    // A file that has answered once must go on answering; here even not-supported is a failure.
    if (initial != nullptr) {
      ThrowWithCause(TARVO_ERROR_SITE_AT(kSiteConstant, "OnAllocationRequestError", 140),
                     kFileReadError, cause);
    }
    if (!ErrorChainHasCode(cause, kFileNotSupported)) {
      ThrowWithCause(TARVO_ERROR_SITE_AT(kSiteConstant, "OnAllocationRequestError", 143),
                     kFileReadError, cause);
    }
    Common::Error unsupported = MakeFileError(
        TARVO_ERROR_SITE_AT(kSiteConstant, "OnAllocationRequestError", 145), kFileReadError);
    TraceError(1, SetErrorCause(unsupported, cause));
    FillAllocated(request, start, limit);
    return false;
  }

  // Keeps the unsigned difference `position - start` below from wrapping.
  if (request.position < start) ThrowInconsistent("CheckConsistency", 107);
  if (initial == nullptr) {
    if (request.cluster == 0) ThrowInconsistent("CheckInitialAllocation", 121);
    // As the cluster is not 0, this also rules out a unit of 0, by which later code divides.
    if (request.unit < request.cluster || request.unit % request.cluster != 0) {
      ThrowInconsistent("CheckInitialAllocation", 124);
    }
  } else {
    // The walk computes its unit indexes and threshold from the first answer, so later answers
    // must use the same sizes.
    if (request.cluster != initial->cluster) ThrowInconsistent("CompareWithInitialAllocation", 130);
    if (request.unit != initial->unit) ThrowInconsistent("CompareWithInitialAllocation", 133);
  }
  const uint64_t unit = request.unit;
  if (request.allocated.size() != CeilDiv(request.position - start, unit)) {
    ThrowInconsistent("CheckConsistency", 115);
  }

  if (limit < request.position) {
    // The part of the last unit below the limit counts as allocated.
    request.position = limit;
    request.allocated.resize(limit > start ? CeilDiv(limit - start, unit) : 0);
    if (!request.allocated.empty() && limit % unit != 0) request.allocated.back() = limit % unit;
  } else if (limit >= request.position + unit && request.position % unit != 0) {
    // The answer ends inside a unit although at least a unit more follows, so that entry is taken
    // as full. The list has an entry here, because `start` is a multiple of the unit and
    // `position` lies beyond it.
    request.allocated.back() = unit;
  }
  return true;
}

// `first_index` is the file-wide index of the unit that `allocated[0]` describes. Units with some
// allocation stay, for `Update` to weigh.
void SparseMap::RemoveUnallocatedUnits(const AllocationRequest& answer, uint64_t first_index) {
  for (size_t k = 0; k < answer.allocated.size(); ++k) {
    if (answer.allocated[k] != 0) continue;
    const uint64_t unit_start = (first_index + k) * answer.unit;
    Remove(unit_start, unit_start + answer.unit);
  }
}

void SparseMap::Remove(uint64_t begin, uint64_t end) {
  // Whether the leftover piece [from, to) is long enough to keep.
  const auto keeps = [this](uint64_t from, uint64_t to) {
    return to > from && to - from >= block_size_;
  };
  // Ranges are disjoint, so only the one before this position can start earlier and still reach
  // past `begin`. Cutting [131072, 262144) out of [0, 1048576) leaves a piece on each side.
  auto it = ranges_.lower_bound(begin);
  if (it != ranges_.begin()) {
    const auto before = std::prev(it);
    const uint64_t range_end = before->second;
    if (range_end > begin) {
      if (keeps(before->first, begin)) {
        before->second = begin;
      } else {
        ranges_.erase(before);
      }
      if (range_end > end && keeps(end, range_end)) ranges_.emplace(end, range_end);
    }
  }
  it = ranges_.lower_bound(begin);
  // Ranges starting inside the cut go entirely; only the last of them can reach past `end` and
  // leave a tail.
  while (it != ranges_.end() && it->first < end) {
    const uint64_t range_end = it->second;
    it = ranges_.erase(it);
    if (range_end > end) {
      if (keeps(end, range_end)) ranges_.emplace(end, range_end);
      break;
    }
  }
}

bool SparseMap::Exclude(int64_t begin, int64_t end) {
  if (end < begin || begin < 0) {
    throw MakeFileError(TARVO_ERROR_SITE_AT(kSiteConstant, "Exclude", 598), kFileInvalidUsage);
  }
  // Must come before the widening, which would turn an empty exclusion into a whole cluster, and
  // before the modulo by a cluster that is 0 when the constructor returned early.
  if (begin == end || ranges_.empty()) return !ranges_.empty();
  uint64_t first = static_cast<uint64_t>(begin);
  // Working with the last byte keeps an end that lies on a boundary from drawing in the next
  // granule or cluster.
  uint64_t last = static_cast<uint64_t>(end) - 1;
  if (granularity_ > 1) {
    // One granule more before, up to the end of the granule of the last byte.
    const uint64_t granule = static_cast<uint64_t>(granularity_);
    const uint64_t aligned = first - first % granule;
    first = aligned >= granule ? aligned - granule : 0;
    last = (last + granule) - (last + granule) % granule - 1;
  }
  const uint64_t cluster = answer_.cluster;
  // Rounds outwards, since a cluster holding any live byte must stay: [100, 200) becomes [0,
  // 4096).
  Remove(first - first % cluster, (last + cluster) - (last + cluster) % cluster);
  total_ = -1;
  return !ranges_.empty();
}

uint64_t SparseMap::SumInRange(uint64_t begin, uint64_t end) const {
  uint64_t sum = 0;
  auto it = ranges_.upper_bound(begin);
  // The range before may hold `begin`; if it ends earlier, the clipping below adds nothing for it.
  if (it != ranges_.begin()) --it;
  for (; it != ranges_.end() && it->first < end; ++it) {
    const uint64_t from = std::max(it->first, begin);
    const uint64_t to = std::min(it->second, end);
    if (to > from) sum += to - from;
  }
  return sum;
}

void SparseMap::Update() {
  if (total_ >= 0) return;
  if (ranges_.empty()) {
    total_ = 0;
    return;
  }
  const uint64_t map_end = static_cast<uint64_t>(end_);
  // Without an allocation answer the threshold is 0 and units count as full, so the walk drops
  // nothing.
  const uint64_t percent = supported_ ? percent_ : 0;
  const uint64_t unit = answer_.unit;
  const uint64_t unit_threshold = PercentOf(unit, percent);

  AllocationRequest current = answer_;
  uint64_t first_index = 0;
  uint64_t limit = WalkLimit(current, map_end);
  uint64_t pos = ranges_.begin()->first;
  uint64_t sum = 0;
  for (;;) {
    // The range holding pos, or the first after it.
    auto range = ranges_.upper_bound(pos);
    if (range != ranges_.begin() && std::prev(range)->second > pos) --range;
    if (range == ranges_.end()) break;
    pos = std::max(pos, range->first);
    const uint64_t range_end = range->second;

    uint64_t index = pos / unit;
    if (index < first_index) {
      SafeAssertFailed("index >= CurrentAllocationFirstFragment", "sparse_map", 318);
    }
    if (range_end / unit > index && pos == index * unit) {
      // Whole units.
      const uint64_t whole_end = range_end / unit * unit;
      // A tail ending on a unit boundary, or where the description ends, shares its unit with no
      // later data. Otherwise, for [65536, 200000), the two units up to 196608 are summed here and
      // the last 3392 bytes are weighed below.
      if (range_end == current.position || range_end % unit == 0) {
        sum += range_end - pos;
        pos = range_end;
        continue;
      }
      sum += whole_end - pos;
      pos = whole_end;
      index = pos / unit;
    }

    if (pos >= limit) {
      // Beyond the description: ask the file for more when it may have more to say.
      if (current.position == 0 || current.position % unit != 0) {
        sum += SumInRange(pos, map_end);
        break;
      }
      const uint64_t unit_start = index * unit;
      AllocationRequest next;
      if (!RequestAllocation(next, unit_start, map_end, &answer_)) {
        SafeAssertFailed("requestResult", "sparse_map", 355);
      }
      current = std::move(next);
      first_index = index;
      // This may remove the very range being walked, hence the fresh lookup at the top of the
      // loop.
      RemoveUnallocatedUnits(current, first_index);
      limit = WalkLimit(current, map_end);
      // An answer that describes nothing new would be asked again and again.
      if (limit <= pos) {
        sum += SumInRange(pos, map_end);
        break;
      }
      continue;
    }

    // A unit that a range starts or ends inside.
    const uint64_t unit_start = index * unit;
    const uint64_t unit_end = std::min(unit_start + unit, limit);
    const uint64_t length = unit_end - unit_start;
    const uint64_t covered = SumInRange(unit_start, unit_end);
    const uint64_t entry = index - first_index;
    const uint64_t allocated = entry < current.allocated.size() ? current.allocated[entry] : length;
    if (covered == length) {
      sum += covered;
    } else {
      const uint64_t threshold = length == unit ? unit_threshold : PercentOf(length, percent);
      // The allocated bytes inside the freeable part, when the rest of the unit is all data.
      const int64_t gain = static_cast<int64_t>(covered + allocated - length);
      if (gain < static_cast<int64_t>(threshold)) {
        Remove(unit_start, unit_end);
      } else {
        sum += covered;
      }
    }
    pos = unit_end;
  }
  total_ = static_cast<int64_t>(sum);
}

uint64_t SparseMap::GetAllocatedSizeInRange(uint64_t begin, uint64_t end) {
  if (begin >= end) return 0;
  Update();
  // Checked after `Update`, which may have dropped the last range.
  if (ranges_.empty()) return 0;
  if (ranges_.begin()->first >= begin && ranges_.rbegin()->second <= end) {
    return static_cast<uint64_t>(total_);
  }
  return SumInRange(begin, end);
}

void SparseMap::ExecuteSparseAllocation() {
  // Must run first, or units whose gain is below the threshold would be freed too.
  Update();
  Execute();
}

void SparseMap::Execute() {
  if (ranges_.empty()) return;
  HoleRange batch[kHoleBatchEntries];
  uint32_t count = 0;
  for (auto it = ranges_.begin(); it != ranges_.end(); ++it) {
    batch[count++] = HoleRange{it->first, it->second - it->first};
    // A batch goes out when it is full or the ranges end; 1025 ranges make requests of 1024 and 1.
    if (count < kHoleBatchEntries && std::next(it) != ranges_.end()) continue;
    HoleBatchRequest request{kRequestHoleBatch, count, batch};
    file_.IOCTL(&request);
    if (file_.HasError()) break;
    count = 0;
  }
  if (!file_.HasError()) return;

  const Common::Error cause = TakeFileObjectError(file_);
  if (!ErrorChainHasCode(cause, kFileNotSupported)) {
    ThrowWithCause(TARVO_ERROR_SITE_AT(kSiteConstant, "Execute", 537), kFileWriteError, cause);
  }
  // The file frees one range at a time only.
  for (const auto& [begin, end] : ranges_) {
    DeallocateRequest request{kRequestDeallocate, begin, end - begin};
    file_.IOCTL(&request);
    if (file_.HasError()) {
      ThrowWithCause(TARVO_ERROR_SITE_AT(kSiteConstant, "SparseBlock", 552), kFileWriteError,
                     TakeFileObjectError(file_));
    }
  }
}
