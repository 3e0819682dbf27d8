// Pins the records of an archive's slices while its metadata loads. Every open reads them twice
// more (the slice list, then the layer above names and dates each slice), and once the metadata
// outgrows its unit cache each of those walks would unpack every unit again. A children part filed
// under the root keeps copies of its id list, each child's size word and each child's record head
// (resident values, nonresident list, hash location), not the subtrees below them.
//
// Reads nothing the load does not have at hand and fails on nothing: a part that reads short, does
// not parse or fails to unpack keeps what was pinned before that point, and its later readers meet
// the damage as they would have.
#pragma once

#include <cstdint>

#include "plugin/archive/block/input_streams.h"

namespace ArchiveApi {

// What the pinned copies of one archive's load may take together: a quarter of the metadata cache.
inline constexpr uint64_t kSlicePinBudgetBytes = kMetadataUnitCacheBytes / 4;

// `part` is read from its current position; `budget` shrinks by what is pinned.
void PinSliceRecords(InputStream& part, uint64_t& budget);

}  // namespace ArchiveApi
