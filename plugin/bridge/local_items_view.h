// The local items view: an item selection evaluated lazily by the session's query processors and
// handed out as item records in sub-frames, with the blobs of the items handed out.
//
// `ItemsViewFactory::SelectItemsData` validates the selection, runs it through a new processor of
// the factory's `BatchQueryProcessorFactory` and returns the view; nothing is read until the
// first `ReadNextSubframe` but the items up to the first result. Each view has a canceller of its
// own joined to the session's: cancelling the session cancels every view, cancelling a view only
// that view. Frame reads and blob opens of one view run one at a time under the view's lock;
// `Cancel` takes no lock and may come from any thread. Failures are thrown `Common::Error`s.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/foundation/threads/canceller.h"
#include "plugin/protocol/item_data.h"
#include "plugin/query/generic_query_processor.h"
#include "plugin/streams/random_access_input_stream.h"
#include "plugin/values/item_query.h"

namespace AppBackup {

inline constexpr std::uint32_t kItemQueryNotProcessedErrorCode = 0x165000A;
// Records are built in batches of at most this many.
inline constexpr std::uint32_t kItemsViewBatchLimit = 32;

class ItemsView {
 public:
  // Replaces `subframe` with at most `max_count` records; an empty one means the view has no more
  // items (or `max_count` was 0). After a failure it stays empty and the failing item comes first
  // in the next call.
  virtual void ReadNextSubframe(std::uint32_t max_count, ItemDataFrame& subframe) = 0;
  // The blob `tag` of the item this view handed out under `key`; 0x15d001f for a key it did not
  // hand out, or whose reader it dropped ("NonCachingItemsCursor": readers of earlier calls).
  virtual std::unique_ptr<RandomAccessInputStream> OpenBlob(std::uint64_t key,
                                                            std::uint8_t tag) = 0;
  // Later frame reads that would take an item raise 0x4000f.
  virtual void Cancel() = 0;
  virtual ~ItemsView() = default;
};

class ItemsViewFactory {
 public:
  // Validation errors pass through; a query no processor takes raises 0x165000A.
  virtual std::unique_ptr<ItemsView> SelectItemsData(const ItemSelection& selection) = 0;
  virtual ~ItemsViewFactory() = default;
};

std::unique_ptr<ItemsViewFactory> CreateLocalItemsViewFactory(
    std::shared_ptr<BatchQueryProcessorFactory> processors,
    std::shared_ptr<Canceller> session_canceller);

}  // namespace AppBackup
