// The data reader of one selected item on the client side: properties and blob list come from the
// item's record, which the reader copies; each blob opens as a random-access stream whose reads go
// through the session bridge's blob operations, one bridge call per read (short reads pass through
// as they come; an empty buffer is the end). A stream closes its blob handle when destroyed.
//
// The view holder is the bridge pointer the selection reader shares among everything made from
// its view; its last release closes the view. One thread at a time per reader or stream; the
// record is immutable, so concurrent property reads are safe.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/protocol/item_data.h"
#include "plugin/protocol/session_bridge.h"

namespace AppBackup {

using ViewHolder = std::shared_ptr<ItemStorageBridge>;

// Copies `item` and shares `view_holder`; calls nothing on the bridge.
std::unique_ptr<DataReader> CreateSimpleDataReader(std::uint64_t view, const ItemData& item,
                                                   ViewHolder view_holder);

}  // namespace AppBackup
