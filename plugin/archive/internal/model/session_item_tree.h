// `SessionItemTree`: the index one input session keeps of its item tree records, as byte slices
// of the metadata stream: the children parts filed under each tree root, the item record of every
// item an ancestor chain names, and the parent links the chains state. Items are parsed later,
// when the archive opens them. One thread at a time; the tree owns its slices.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>

#include "plugin/archive/block/input_streams.h"
#include "plugin/archive/internal/model/input_children.h"

namespace ArchiveApi {

class ItemIdEnumerator {
 public:
  virtual ~ItemIdEnumerator() = default;
  // The next id; all ones at the end.
  virtual uint64_t NextId() = 0;
};

// What the tree asks of an input item it gives children to; the reading side's items implement it.
class ChildrenReceiver {
 public:
  virtual ~ChildrenReceiver() = default;
  virtual uint64_t GetId() = 0;
  // Takes the container; a second one makes the item's children a multi-container.
  virtual void AddChildren(std::unique_ptr<InputChildren> children) = 0;
  // Borrows the stream.
  virtual void AddChild(uint64_t id, InputStream* record) = 0;
  virtual void ResetChildPosition(ChildPosition& position) = 0;
  virtual bool MoveNextChild(ChildPosition& position) = 0;
  virtual uint64_t GetChildId(const ChildPosition& position) = 0;
};

class SessionItemTree {
 public:
  using ChildLists = std::map<uint64_t, std::deque<std::unique_ptr<InputStream>>>;

  // Files a children part of tree root `id`, after those already filed.
  void AddChildList(uint64_t id, std::unique_ptr<InputStream> stream);
  // Files a chain entry; takes the stream only when `id` is new. An item filed again under another
  // parent (or without a link) is 0x1703EE at the stream's position.
  void AddItem(uint64_t id, uint64_t parent, std::unique_ptr<InputStream>& stream);
  // A link contradicting an earlier one is 0x1703E8.
  void AddItemParent(uint64_t id, uint64_t parent);
  // Folds a later session's tree into this one: children parts always; records and links only
  // from an incomplete session, where the earlier session's entries win.
  void MergeSessionItemTree(const SessionItemTree& other);

  // Gives the item a container per children part filed under it; in an incomplete session also the
  // chain-stated children those parts miss. The tree keeps owning the streams the item borrows.
  void AttachChildren(ChildrenReceiver& item);
  // The chain-stated children of `id` that none of its children parts lists, ascending.
  std::unique_ptr<ItemIdEnumerator> CreateItemIdSetEnumerator(uint64_t id);

  void SetIncomplete() { incomplete_ = true; }
  bool IsIncomplete() const { return incomplete_; }
  const ChildLists& child_lists() const { return child_lists_; }
  const std::map<uint64_t, std::unique_ptr<InputStream>>& item_records() const {
    return item_records_;
  }
  const std::map<uint64_t, std::set<uint64_t>>& children_by_parent() const {
    return children_by_parent_;
  }
  const std::map<uint64_t, uint64_t>& parent_by_child() const { return parent_by_child_; }

 private:
  std::map<uint64_t, std::unique_ptr<InputStream>> item_records_;
  ChildLists child_lists_;
  std::map<uint64_t, std::set<uint64_t>> children_by_parent_;
  std::map<uint64_t, uint64_t> parent_by_child_;
  bool incomplete_ = false;
};

}  // namespace ArchiveApi
