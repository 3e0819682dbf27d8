/*
 * Collects child-list streams and item records by id, along with the parent links in both
 * directions. `AddItem` keeps the first record of an id and links it through `AddItemParent`; a
 * repeat passes only under the same parent. A merge appends copies of the child lists, while
 * records and parents already present win over the merged ones.
 */
#include "plugin/archive/session_item_tree.h"

#include "plugin/archive/archive_errors.h"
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

// The stream is moved from only when the id is new; after an accepted repeat the caller still owns
// it.
void SessionItemTree::AddItem(uint64_t id, uint64_t parent, std::unique_ptr<InputStream>& stream) {
  if (item_records_.find(id) == item_records_.end()) {
    item_records_.emplace(id, std::move(stream));
    AddItemParent(id, parent);
    return;
  }
  auto link = parent_by_child_.find(id);
  if (link != parent_by_child_.end() && link->second == parent) return;
  // A null stream has no position to report, so the error then carries `kInvalidPosition`.
  const StreamPosition at = stream ? stream->GetPosition() : kInvalidPosition;
  throw MakeMetadataCorruptedErrorAt(TARVO_ERROR_SITE_AT(kSiteConstant, "AddItem", 1), at);
}

void SessionItemTree::AddItemParent(uint64_t id, uint64_t parent) {
  if (id == parent) SafeAssertFailed("item != parent", __FILE__, __LINE__);
  children_by_parent_[parent].insert(id);
  auto [link, inserted] = parent_by_child_.emplace(id, parent);
  // `emplace` keeps a parent already stored: id 5 under 2 and then under 3 throws, under 2 again
  // passes.
  if (!inserted && link->second != parent) {
    throw MakeStreamCorruptedError(TARVO_ERROR_SITE_AT(kSiteConstant, "AddItemParent", 1));
  }
}

void SessionItemTree::MergeSessionItemTree(const SessionItemTree& other) {
  for (const auto& [id, streams] : other.child_lists_) {
    auto& here = child_lists_[id];
    for (const auto& stream : streams) here.push_back(Copy(*stream));
  }
  // Child lists are merged in any case; the rest only from an incomplete tree, which makes this
  // one incomplete too.
  if (!other.incomplete_) return;
  incomplete_ = true;
  for (const auto& [id, stream] : other.item_records_) {
    // A null stream is skipped, which leaves the id free for a later `AddItem`.
    if (item_records_.find(id) == item_records_.end() && stream) {
      item_records_.emplace(id, Copy(*stream));
    }
  }
  for (const auto& [parent, children] : other.children_by_parent_) {
    children_by_parent_[parent].insert(children.begin(), children.end());
  }
  for (const auto& [child, parent] : other.parent_by_child_)
    parent_by_child_.emplace(child, parent);
}

}  // namespace ArchiveApi
