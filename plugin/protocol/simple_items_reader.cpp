/*
 * Reads the items of a selection from a bridge view, frame by frame, and gives them out one at a
 * time. The factory opens the view, wraps it in a holder that closes it, and stacks a frame loader
 * under enumerators that flatten frames into single records. Stepping off a frame's end makes the
 * loader read the next one into the same storage. Data readers share the holder, so the view can
 * outlast the reader.
 */
#include "plugin/protocol/simple_items_reader.h"

#include <optional>
#include <utility>
#include <vector>

#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/items/container_enumerators.h"
#include "plugin/items/cursor_enumerator.h"
#include "plugin/items/group_unwinding_enumerator.h"
#include "plugin/protocol/item_data.h"
#include "plugin/protocol/simple_data_reader.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0x58F13A6C0E2B97D4;

using ItemEnumerator = DataEnumerator<const ItemData&>;
using FrameEnumerator =
    Detail::ShallowDataEnumerator<ItemDataFrame::const_iterator, void, const ItemData&>;

// Shares the bridge; the last copy closes the view. A failure to close is only traced: the view
// goes with the session anyway.
ViewHolder MakeViewHolder(std::shared_ptr<ItemStorageBridge> bridge, std::uint64_t view) {
  // Read before the move below: the order in which arguments are evaluated is not fixed, so
  // bridge.get() in the call could already see null.
  ItemStorageBridge* raw = bridge.get();
  return ViewHolder(raw, [bridge = std::move(bridge), view](ItemStorageBridge*) mutable {
    try {
      bridge->CloseView(view);
    } catch (const Common::Error& error) {
      TraceErrorAsDebug(error);
    }
    bridge.reset();
  });
}

// Frames of one view, read into one reused frame: its records are handed out in place until the
// next frame replaces them.
class ItemFrameLoader final : public DataCursor<ItemEnumerator> {
 public:
  ItemFrameLoader(ItemStorageBridge& bridge, std::uint64_t view, std::uint32_t frame_size)
      : bridge_(bridge), view_(view), frame_size_(frame_size) {}

  bool MoveNext() override {
    // Dropped before the read, since its iterators point into records_; if the read throws,
    // GetFrame gives null and not stale records.
    items_.reset();
    bridge_.ReadNextFrame(view_, frame_size_, records_);
    // Only an empty frame ends the view; a short one does not, so 500 records after a request for
    // 1000 are followed by another read.
    if (records_.empty()) return false;
    items_.emplace(records_.cbegin(), records_.cend());
    return true;
  }

  ItemEnumerator* GetFrame() const override { return items_.has_value() ? &*items_ : nullptr; }

 private:
  ItemStorageBridge& bridge_;
  const std::uint64_t view_;
  const std::uint32_t frame_size_;
  ItemDataFrame records_;
  mutable std::optional<FrameEnumerator> items_;
};

class SimpleItemsReader final : public ItemsReader {
 public:
  SimpleItemsReader(std::uint64_t view, ViewHolder view_holder,
                    std::unique_ptr<ItemEnumerator> items)
      : view_(view), view_holder_(std::move(view_holder)), items_(std::move(items)) {}

  ItemUid GetUid() const override { return items_->GetValue().Uid; }
  std::uint32_t GetRank() const override { return items_->GetValue().Rank; }
  std::unique_ptr<DataReader> CreateDataReader() const override {
    return CreateSimpleDataReader(view_, items_->GetValue(), view_holder_);
  }
  bool IsValid() const override { return items_->IsValid(); }
  void MoveNext() override { items_->MoveNext(); }
  // Uses only const members and leaves items_ alone, so it can run beside a MoveNext on another
  // thread.
  void Cancel() override { view_holder_->CancelView(view_); }

 private:
  const std::uint64_t view_;
  const ViewHolder view_holder_;
  std::unique_ptr<ItemEnumerator> items_;  // before the holder goes: it reads through the bridge
};

}  // namespace

std::unique_ptr<ItemsReader> CreateSimpleItemsReader(std::shared_ptr<ItemStorageBridge> bridge,
                                                     const ItemSelection& selection,
                                                     std::uint32_t frame_size) {
  if (frame_size == 0) {
    throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kLoaderFrameNotPositiveErrorCode,
                               GetMessageText(kMsgLoaderFrameNotPositive));
  }
  // Taken before bridge is moved away; it stays good because the holder then owns the bridge.
  ItemStorageBridge& raw = *bridge;
  const std::uint64_t view = raw.OpenView(selection);
  // Made right after OpenView, so that a throw from here on, such as a failed first frame read,
  // still closes the view. Being declared before the enumerators, it is destroyed after them.
  ViewHolder view_holder = MakeViewHolder(std::move(bridge), view);
  auto frames = std::make_unique<Detail::DataEnumeratorOverCursor<ItemEnumerator>>(
      PointerVariant<DataCursor<ItemEnumerator>>::Owned(
          std::make_unique<ItemFrameLoader>(raw, view, frame_size)));
  auto items =
      std::make_unique<Detail::GroupUnwindingDataEnumerator<const ItemData&, ItemEnumerator*>>(
          Detail::EnumeratorHolder<ItemEnumerator*>::Owned(std::move(frames)));
  return std::make_unique<SimpleItemsReader>(view, std::move(view_holder), std::move(items));
}

}  // namespace AppBackup
