/*
 * Tracks open items as a tree of records and holds back an item's close until what it depends on
 * is done. Children point straight at their parent's record, which works because map nodes keep
 * their address while others come and go. Close takes the direct path or CloseBehindBarrier, then
 * calls ReleaseChild on the parent.
 */
#include "plugin/client/internal/item_closings.h"

#include "plugin/foundation/errors/error.h"

namespace AppBackup::Detail {
namespace {

constexpr std::uint64_t kSiteConstant = 0x5C0E83A1D7F4B926;

}  // namespace

void ItemClosings::OpenRoot(std::uint64_t item) {
  items_.emplace(item, Item{nullptr, 0, 0, nullptr, nullptr});
}

std::uint64_t ItemClosings::OpenChild(std::uint64_t parent, HandleGenerator& handles) {
  Item& parent_item = Find(parent);
  const std::uint64_t item = handles.Generate();
  items_.emplace(item, Item{&parent_item, parent, 0, nullptr, nullptr});
  ++parent_item.open_children;
  return item;
}

ItemClosings::Item& ItemClosings::Find(std::uint64_t item) {
  const auto found = items_.find(item);
  // A record with a gate belongs to an item already closed that only waits for its children, so it
  // counts as not open.
  if (found == items_.end() || found->second.children_gate != nullptr) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "dependencies != ItemClosings.end()");
  }
  return found->second;
}

void ItemClosings::WaitFor(Item& item, Concurrency::TaskObserverChain& chain) {
  if (item.closing_barrier == nullptr) item.closing_barrier = make_barrier_();
  item.closing_barrier->AddDependency(chain);
}

ItemClosings::Items::iterator ItemClosings::FindToClose(std::uint64_t item) {
  const auto position = items_.find(item);
  if (position == items_.end() || position->second.children_gate != nullptr) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "workflowPos != ItemClosings.end()");
  }
  return position;
}

void ItemClosings::CloseBehindBarrier(Items::iterator position,
                                      std::shared_ptr<Concurrency::Task> close_task) {
  // The parent must depend on this task before the barrier is scheduled below, or the task could
  // finish before the parent had begun to wait for it.
  Item& item = position->second;
  // Unqueued until the barrier passes, once everything the item waits for is done.
  if (item.parent != nullptr) WaitFor(*item.parent, *close_task);
  if (item.open_children != 0) {
    item.children_gate = std::allocate_shared<Concurrency::DummyTask>(
        PoolAllocator<Concurrency::DummyTask>(task_blocks_));
    WaitFor(item, *item.children_gate);
  }
  // Copied because the erase destroys the record. It is never null here: Close comes this way only
  // with a barrier already made or with open children, and for those WaitFor has just made one.
  const std::shared_ptr<Concurrency::TaskBarrier> barrier = item.closing_barrier;
  if (item.children_gate == nullptr) items_.erase(position);
  barrier->SetTarget(std::move(close_task), true);
  barrier->Schedule();
}

void ItemClosings::ReleaseChild(Item& parent, std::uint64_t parent_handle) {
  // Without a gate the parent is still open and only the count changes. A parent closed with two
  // open children goes from 2 to 1 and returns, then from 1 to 0 and opens the gate.
  if (--parent.open_children != 0 || parent.children_gate == nullptr) return;
  // The gate is taken out before the erase destroys the record that held it, then notified to let
  // the parent's barrier pass.
  const std::shared_ptr<Concurrency::DummyTask> gate = std::move(parent.children_gate);
  items_.erase(parent_handle);
  gate->NotifyObservers();
}

}  // namespace AppBackup::Detail
