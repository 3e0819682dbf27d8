// The walk of an archive's item tree that repair makes: it records, by full item path, the item
// that holds it (the one with the greatest order value, attribute 80, unless that one is partially
// broken). Items without a readable name (attribute 16) and without the slice mark (attribute 128)
// are left out with everything below them. Walks on `WalkItemTree` (internal/item_tree_walk.h),
// whose own stack keeps a tree as deep as damaged metadata may make it off the thread's; a child id
// met a second time (a cycle, or a child listed twice) is not descended again. Errors of reading
// items are thrown.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/hostcommon/error.h"

namespace ArchiveApi {

class InputItemImpl;
class RiFilesInputArchive;

// Resident attributes the walk reads.
inline constexpr uint32_t kItemNameAttribute = 16;
inline constexpr uint32_t kItemOrderAttribute = 80;
inline constexpr uint32_t kSliceItemAttribute = 128;
// Attribute 16: this header, whose first field is the u16 name length n, then n UTF-16 units.
inline constexpr uint32_t kItemNameHeaderBytes = 44;

// A path the walk met, kept as a link to its parent path: a chain of n named levels costs O(n)
// rather than n whole paths and id chains.
struct RepairPath {
  static constexpr uint32_t kNoParent = ~uint32_t{0};
  uint32_t parent;              // the parent path's index in `paths`; kNoParent for the base path
  std::u16string segment;       // the base path, else a name and '/'
  uint32_t length;              // of the whole path, in UTF-16 units
  uint64_t item_id;             // the item that holds the path; all ones while none does
  uint32_t parent_path_length;  // of that item's parent path, in UTF-16 units
  int64_t order;                // that item's attribute 80; 0 without it
};

struct RepairState {
  std::vector<RepairPath> paths;
  std::map<std::pair<uint32_t, std::u16string>, uint32_t> path_index;  // (parent, segment) -> index
  std::map<uint64_t, uint64_t> parent_ids;  // a walked item -> the item it was walked below
  std::set<uint64_t> visited_ids;

  bool HasRecordedPath() const;
  std::u16string FullPath(uint32_t index) const;
  // The ids from the walk's first item down to `item_id`, through `parent_ids`.
  std::vector<uint64_t> IdChain(uint64_t item_id) const;
};

// Walks `item` and everything below it; `parent_path` is empty for item 0.
void ScanItemTree(RepairState& state, InputItemImpl& item, const std::u16string& parent_path);

// The repair run over the archive: a thrown walk error comes back unchanged, else 0x4000e when
// the walk recorded any path, 0x1703EE when it recorded none. Never succeeds.
Common::Error RepairImpl(RiFilesInputArchive& input);

}  // namespace ArchiveApi
