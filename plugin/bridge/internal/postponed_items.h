// Items that wait for the session's last open blob, and references added as deep copies.
//
// An item of a deferring storage is not closed, and does not get its references, while a blob of
// the session is open; its ancestors are held open with it (`postponed_children_count`), so that
// no item closes before the postponed items below it. The pass that the last `CloseBlob` runs adds
// the waiting references and closes the waiting items, children before parents. All on the
// session's worker, under its tables lock.
#pragma once

#include <vector>

#include "plugin/bridge/internal/write_session_state.h"

namespace AppBackup::Detail {

// Counts one more postponed descendant on the item's parent, entering the parent (and its
// ancestors) when needed.
void PostponeParentClosing(WriteSessionState& session, const OpenedItem& item);
// Closes a postponed item whose closing is pending and releases its hold on its parent; parents
// waiting in `pass` whose count drops to 0 are finalized too.
void FinalizePostponedItem(WriteSessionState& session, const PostponedItem& item,
                           PostponedTable& pass);
// Adds the references under the item: as child references, or with a copier as deep copies
// dated with the item's backup time.
void DeepCloneItems(WriteSessionState& session, const OpenedItem& item,
                    const std::vector<ItemUid>& references);
// Run when the open blob count has become 0.
void RunPostponedItemPass(WriteSessionState& session);

}  // namespace AppBackup::Detail
