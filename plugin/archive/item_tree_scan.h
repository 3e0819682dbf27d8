// The walk of an archive's item tree that repair makes: it records, by full item path, the item
// that holds it (the one with the greatest order value, attribute 80, unless that one is partially
// broken). Items without a readable name (attribute 16) and without the slice mark (attribute 128)
// are left out with everything below them. Walks with its own stack, so a tree as deep as damaged
// metadata may make it never exhausts the thread's; a child id met a second time (a cycle, or a
// child listed twice) is not descended again. Errors of reading items are thrown.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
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

struct RepairPathEntry {
  std::vector<uint64_t> id_chain;  // from item 0 down to the recorded item
  uint32_t parent_path_length;     // in UTF-16 units
  int64_t order;                   // attribute 80; 0 without it
};

struct RepairState {
  std::map<std::u16string, RepairPathEntry> paths;
  std::set<uint64_t> visited_ids;
};

// Walks `item` and everything below it; `parent_path` is empty for item 0.
void ScanItemTree(RepairState& state, InputItemImpl& item, const std::u16string& parent_path);

// The repair run over the archive: a thrown walk error comes back unchanged, else 0x4000e when
// the walk recorded any path, 0x1703EE when it recorded none. Never succeeds.
Common::Error RepairImpl(RiFilesInputArchive& input);

}  // namespace ArchiveApi
