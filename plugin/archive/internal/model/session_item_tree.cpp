/*
 * Files the slices and parent links of one session, folds sessions together, and hands an item its
 * children. Children come from two sources: the children parts, and the links that ancestor chains
 * state. AttachChildren and CreateItemIdSetEnumerator both start from the stated links and strike
 * out what is already listed; only the former depends on the incomplete flag and on a record being
 * there. Merging goes from the earliest session to the latest, since the entry filed first wins.
 */
#include "plugin/archive/internal/model/session_item_tree.h"

#include "plugin/archive/block/archive_errors.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/safe_assert.h"

namespace ArchiveApi {
namespace {

constexpr uint64_t kSiteConstant = 0x19C7E3A5F0B28D64;

// A copy with its own read position, at the start.
std::unique_ptr<InputStream> Copy(const InputStream& stream) {
  std::unique_ptr<InputStream> copy = stream.Clone();
  copy->Rewind();
  return copy;
}

}  // namespace

void SessionItemTree::AddChildList(uint64_t id, std::unique_ptr<InputStream> stream) {
  child_lists_[id].push_back(std::move(stream));
}

void SessionItemTree::AddItem(uint64_t id, uint64_t parent, std::unique_ptr<InputStream>& stream) {
  if (item_records_.find(id) == item_records_.end()) {
    // From here the tree owns the stream and the caller's pointer is empty; for an id already
    // filed the caller keeps it.
    item_records_.emplace(id, std::move(stream));
    AddItemParent(id, parent);
    return;
  }
  auto link = parent_by_child_.find(id);
  if (link != parent_by_child_.end() && link->second == parent) return;
  const StreamPosition at = stream ? stream->GetPosition() : kInvalidPosition;
  throw MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE_AT(kSiteConstant, "AddItem", 1), at);
}

void SessionItemTree::AddItemParent(uint64_t id, uint64_t parent) {
  if (id == parent) SafeAssertFailed("item != parent", __FILE__, __LINE__);
  children_by_parent_[parent].insert(id);
  auto [link, inserted] = parent_by_child_.emplace(id, parent);
  // emplace leaves an existing link as it is, so stating the same parent twice is harmless and
  // only a different one throws.
  if (!inserted && link->second != parent) {
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "AddItemParent", 1));
  }
}

void SessionItemTree::MergeSessionItemTree(const SessionItemTree& other) {
  for (const auto& [id, streams] : other.child_lists_) {
    auto& here = child_lists_[id];
    for (const auto& stream : streams) here.push_back(Copy(*stream));
  }
  // The records and links of a complete session are left out. Once set, incomplete_ stays set
  // through later merges.
  if (!other.incomplete_) return;
  incomplete_ = true;
  for (const auto& [id, stream] : other.item_records_) {
    // An id can be filed without a stream; it is passed over because Copy dereferences its
    // argument.
    if (item_records_.find(id) == item_records_.end() && stream) {
      item_records_.emplace(id, Copy(*stream));
    }
  }
  for (const auto& [parent, children] : other.children_by_parent_) {
    children_by_parent_[parent].insert(children.begin(), children.end());
  }
  // Unlike AddItemParent, a contradicting link does not throw here: the parent known first stays.
  for (const auto& [child, parent] : other.parent_by_child_)
    parent_by_child_.emplace(child, parent);
}

namespace {

class OnSetItemIdEnumeratorImpl : public ItemIdEnumerator {
 public:
  explicit OnSetItemIdEnumeratorImpl(std::set<uint64_t> ids)
      : ids_(std::move(ids)), cursor_(ids_.begin()) {}
  uint64_t NextId() override { return cursor_ == ids_.end() ? ~uint64_t{0} : *cursor_++; }

 private:
  // Must stay declared before cursor_, whose initialiser reads it.
  std::set<uint64_t> ids_;
  std::set<uint64_t>::const_iterator cursor_;
};

}  // namespace

void SessionItemTree::AttachChildren(ChildrenReceiver& item) {
  const uint64_t id = item.GetId();
  if (auto lists = child_lists_.find(id); lists != child_lists_.end()) {
    for (const auto& stream : lists->second) {
      stream->Rewind();
      item.AddChildren(std::make_unique<SingleInputChildren>(*stream));
    }
  }
  auto stated = children_by_parent_.find(id);
  if (!incomplete_ || stated == children_by_parent_.end()) return;
  std::set<uint64_t> missing = stated->second;
  ChildPosition position;
  // Walks all the item has by now, including the parts attached above, so that no child is given
  // twice. With 2 and 3 listed and 2, 4 and 5 stated, 4 and 5 remain; of these, one without a
  // record is left out.
  item.ResetChildPosition(position);
  while (item.MoveNextChild(position)) missing.erase(item.GetChildId(position));
  for (const uint64_t child : missing) {
    if (auto record = item_records_.find(child); record != item_records_.end()) {
      // The item only borrows this record, so the tree must outlive it.
      item.AddChild(child, record->second.get());
    }
  }
}

std::unique_ptr<ItemIdEnumerator> SessionItemTree::CreateItemIdSetEnumerator(uint64_t id) {
  std::set<uint64_t> missing;
  if (auto stated = children_by_parent_.find(id); stated != children_by_parent_.end()) {
    missing = stated->second;
  }
  if (auto lists = child_lists_.find(id); lists != child_lists_.end()) {
    for (const auto& stream : lists->second) {
      if (missing.empty()) break;
      stream->Rewind();
      SingleInputChildren listed(*stream);
      // Each part strikes out what it lists: stated 2, 4 and 5 against a part with 2 leaves 4 and
      // 5.
      std::erase_if(missing, [&](uint64_t child) { return listed.HasChild(child); });
    }
  }
  return std::make_unique<OnSetItemIdEnumeratorImpl>(std::move(missing));
}

}  // namespace ArchiveApi
