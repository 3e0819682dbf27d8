// `AppBackup::Detail::ItemClosings`: the open items of a write session and what each one's close
// waits for. The operation queue runs in order, so a close queued at once runs after everything
// queued before it: the item's own operations and the closes of its children closed so far. Such
// a close needs no task. An item waits behind a barrier only for what may come later: its blobs, a
// child whose own close waits behind a barrier (its close task), and children still open when the
// item is closed (its gate, completed as the last of them is closed). A closed item's record stays
// only for its open children.
//
// Not thread-safe: the session's mutex guards it. A handle that is not an open item raises
// 0x15d001f naming the failed check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "plugin/async/task.h"
#include "plugin/async/task_barrier.h"
#include "plugin/protocol/block_pool.h"
#include "plugin/protocol/handle_generator.h"

namespace AppBackup::Detail {

class ItemClosings {
 public:
  // An open item.
  struct Item {
    Item* parent = nullptr;  // a record outlives its open children
    std::uint64_t parent_handle = 0;
    std::size_t open_children = 0;
    std::shared_ptr<Concurrency::TaskBarrier> closing_barrier;  // null until it waits for something
    std::shared_ptr<Concurrency::DummyTask> children_gate;  // set once closed with children open
  };

  // `make_barrier` makes a barrier that queues its target on the operation queue; gates come from
  // `task_blocks`, which outlives the closings.
  ItemClosings(std::function<std::shared_ptr<Concurrency::TaskBarrier>()> make_barrier,
               BlockPool& task_blocks)
      : make_barrier_(std::move(make_barrier)), task_blocks_(task_blocks) {}

  // A storage's root item, under no parent.
  void OpenRoot(std::uint64_t item);
  // A new item under `parent`, its handle from `handles`: the parent is looked up first, so a bad
  // handle opens nothing.
  std::uint64_t OpenChild(std::uint64_t parent, HandleGenerator& handles);
  // The open item (not closed, whatever it still waits for).
  Item& Find(std::uint64_t item);
  // The item's close waits for `chain` too.
  void WaitFor(Item& item, Concurrency::TaskObserverChain& chain);
  // Closes the item: when its close waits for nothing, `post_now()` queues it at once; otherwise
  // the task `make_task()` makes waits behind the item's barrier, and the parent's close waits for
  // it. Then the parent's gate opens if this was the last of its open children.
  template <class PostNow, class MakeTask>
  void Close(std::uint64_t item, PostNow&& post_now, MakeTask&& make_task);
  // No item open, none closed that waits for open children.
  bool Empty() const { return items_.empty(); }

 private:
  using Items = std::map<std::uint64_t, Item, std::less<>,
                         PoolAllocator<std::pair<const std::uint64_t, Item>>>;

  Items::iterator FindToClose(std::uint64_t item);
  // The close task waits behind the item's barrier; the record goes unless it waits for children.
  void CloseBehindBarrier(Items::iterator position, std::shared_ptr<Concurrency::Task> close_task);
  void ReleaseChild(Item& parent, std::uint64_t parent_handle);

  // Fits a node of the map (its key, its record and the tree's links).
  static constexpr std::size_t kNodeBytes = 96;

  const std::function<std::shared_ptr<Concurrency::TaskBarrier>()> make_barrier_;
  BlockPool& task_blocks_;
  // Open items come and go at the rate of items written: their nodes are recycled, not allocated.
  BlockPool node_blocks_{kNodeBytes};
  Items items_{PoolAllocator<std::pair<const std::uint64_t, Item>>(node_blocks_)};
};

template <class PostNow, class MakeTask>
void ItemClosings::Close(std::uint64_t item, PostNow&& post_now, MakeTask&& make_task) {
  const Items::iterator position = FindToClose(item);
  Item* const parent = position->second.parent;
  const std::uint64_t parent_handle = position->second.parent_handle;
  if (position->second.closing_barrier == nullptr && position->second.open_children == 0) {
    items_.erase(position);
    post_now();
  } else {
    CloseBehindBarrier(position, make_task());
  }
  // After the close is queued or its task waits: the parent's may now be queued behind it.
  if (parent != nullptr) ReleaseChild(*parent, parent_handle);
}

}  // namespace AppBackup::Detail
