// `AppBackup::ItemData`: one selected item as a read frame carries it from the query side to the
// client: everything about the item but its blob contents, which are read through the bridge's
// blob operations by the record's `Key`. A frame is a vector of records in selection order; an
// empty frame ends a view. A plain value.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "plugin/items/item_reader.h"
#include "plugin/values/item_uid.h"

namespace AppBackup {

// In the group of kItemLayerRank: the position (from 0) of the query that selected the item, as
// an unsigned 64-bit number.
inline constexpr char kQueryIndexProperty[] = "QueryIndex";

struct ItemData {
  std::uint64_t Key = 0;  // 0 for a view's first item, then counting across its frames
  ItemUid Uid{};          // as the reader gives it, but the name is the item's archive path
  std::uint32_t Rank = 0;
  std::map<std::uint32_t, PropertyMapHolder> Properties{};  // by attribute id
  std::vector<BlockInfo> Blobs{};                           // empty when not read
};

using ItemDataFrame = std::vector<ItemData>;

}  // namespace AppBackup
