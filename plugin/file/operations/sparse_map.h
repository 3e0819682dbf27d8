// `SparseMap`: the byte ranges of a file whose disk space may be given back, and the freeing of
// them as holes. It starts as [0, end), drops what the file reports as unallocated (control
// request "ALCI"), takes the ranges its user excludes as live data, leaves partly used allocation
// units alone where freeing would gain less than the threshold, and frees the rest in batches
// ("SHLS", falling back to one "SDAT" per range). Errors are thrown. The file is borrowed and
// must outlive the map; one thread at a time.
//
//   SparseMap map(data_file, data_end, 0, 10, 65536);
//   for (const Block& block : live_blocks) map.Exclude(block.begin, block.end);
//   if (map.GetAllocatedSizeInRange(0, data_end) > wanted) map.ExecuteSparseAllocation();
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "plugin/file/model/file_object.h"

inline constexpr uint32_t kRequestAllocationInfo = MakeRequestCode("ALCI");
inline constexpr uint32_t kRequestHoleBatch = MakeRequestCode("SHLS");
// Entries of one "SHLS" request at the most.
inline constexpr uint32_t kHoleBatchEntries = 1024;

// "ALCI": how much of each allocation unit of a file is allocated, from a start position on.
struct AllocationRequest {
  uint32_t code = kRequestAllocationInfo;
  uint64_t position = 0;            // in: start, a multiple of unit; out: where the answer ends
  uint64_t cluster = 0;             // out: the file system's allocation granularity
  uint64_t unit = 0;                // out: bytes per entry, a multiple of cluster
  std::vector<uint64_t> allocated;  // out: allocated bytes of each unit from the start (0: none)
};

#pragma pack(push, 1)

struct HoleRange {
  uint64_t offset;
  uint64_t length;
};

// "SHLS": ranges to free, 1 to `kHoleBatchEntries` of them.
struct HoleBatchRequest {
  uint32_t code;
  uint32_t count;
  const HoleRange* ranges;
};

#pragma pack(pop)

class SparseMap {
 public:
  // `end` and `granularity` must not be negative (0x4001f); `granularity` widens each exclusion
  // (0 and 1: no widening); `percent` (at most 100) is the gain below which a partly used unit is
  // kept; no range shorter than `block_size` is kept. Throws 0x40001 when the file holds an error
  // or answers "ALCI" with a failure other than not-supported or an inconsistent description. A
  // file that does not answer counts as fully allocated (one level-1 trace).
  SparseMap(file_object& file, int64_t end, int64_t granularity, uint64_t percent,
            uint64_t block_size);

  // Removes [begin, end), widened to granules and clusters; whether ranges remain.
  bool Exclude(int64_t begin, int64_t end);
  // Bytes that freeing would give back within [begin, end).
  uint64_t GetAllocatedSizeInRange(uint64_t begin, uint64_t end);
  // Frees every range; throws 0x40003 when the file refuses.
  void ExecuteSparseAllocation();
  static bool IsSparseQuerySupported() { return true; }

  // The ranges as they stand, begin to end.
  const std::map<uint64_t, uint64_t>& ranges() const { return ranges_; }

 private:
  // Asks the file for the allocation from `start` on, checks the answer against `initial` (or on
  // its own when null) and clips it to `limit`. False when the file does not answer; the request
  // then counts everything as allocated.
  bool RequestAllocation(AllocationRequest& request, uint64_t start, uint64_t limit,
                         const AllocationRequest* initial);
  void Remove(uint64_t begin, uint64_t end);
  void RemoveUnallocatedUnits(const AllocationRequest& answer, uint64_t first_index);
  uint64_t SumInRange(uint64_t begin, uint64_t end) const;
  // Recomputes the bytes to free when an exclusion made them stale; may drop partly used units.
  void Update();
  void Execute();

  file_object& file_;
  const int64_t end_;
  const int64_t granularity_;
  const uint64_t percent_;
  const uint64_t block_size_;
  AllocationRequest answer_;
  std::map<uint64_t, uint64_t> ranges_;  // begin → end, disjoint and not empty
  int64_t total_ = 0;                    // -1: to be computed
  bool supported_ = true;
};
