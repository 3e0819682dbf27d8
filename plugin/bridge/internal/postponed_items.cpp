/*
 * Counts postponed children on each waiting ancestor and later uses those counts to close writers
 * from the bottom up. Postponing an item builds a chain of entries in the session's table. The
 * pass walks that table once, adds each entry's references, then either finalizes the entry or
 * moves it to a second table where its children can still find it. Deep copies are written through
 * a decorator that replaces the backup time.
 */
#include "plugin/bridge/internal/postponed_items.h"

#include <stack>
#include <utility>

#include "plugin/foundation/errors/error.h"
#include "plugin/items/item_delegates.h"
#include "plugin/items/item_properties.h"
#include "plugin/values/property_value.h"

namespace AppBackup::Detail {
namespace {

constexpr std::uint64_t kSiteConstant = 0x5E2A9C17F04B863D;

// Dates the copies of a deep clone with the referring item's backup time: "BackupTime" of the
// rank it was made for is replaced on the way down. Children it makes are dated alike.
class BackupTimeOverridingItemWriter final : public ItemWriterDelegate {
 public:
  BackupTimeOverridingItemWriter(PointerVariant<ItemWriter> wrapped, std::uint32_t rank,
                                 std::int64_t backup_time)
      : ItemWriterDelegate(std::move(wrapped)), rank_(rank), backup_time_(backup_time) {}

  void WriteProperties(std::uint32_t rank, PropertyMapHolder properties) override {
    // Only a backup time that is already present is replaced, in the map itself; an item without
    // one gets none. Properties of another rank pass unchanged.
    if (rank == rank_ && properties != nullptr) {
      if (const auto it = properties->find(kBackupTimeProperty); it != properties->end()) {
        it->second = static_cast<std::uint64_t>(backup_time_);
      }
    }
    Wrapped().WriteProperties(rank, std::move(properties));
  }
  std::unique_ptr<ItemWriter> CreateChild(std::uint32_t rank, const ItemUid& uid) override {
    return Dated(Wrapped().CreateChild(rank, uid), rank);
  }
  std::unique_ptr<ItemWriter> CreateReferencedChild(std::uint32_t rank,
                                                    const ItemUid& uid) override {
    return Dated(Wrapped().CreateReferencedChild(rank, uid), rank);
  }

 private:
  // The child gets its own rank, not this writer's, because its properties will arrive under that
  // rank. Wrapping every created child carries the date down to any depth.
  std::unique_ptr<ItemWriter> Dated(std::unique_ptr<ItemWriter> child, std::uint32_t rank) const {
    return std::make_unique<BackupTimeOverridingItemWriter>(
        PointerVariant<ItemWriter>::Owned(std::move(child)), rank, backup_time_);
  }

  const std::uint32_t rank_;
  const std::int64_t backup_time_;
};

std::shared_ptr<ItemWriter> CloneItem(WriteSessionState& session, ItemWriter& parent,
                                      const ItemReaderPtr& reader) {
  const ItemUid uid = reader->GetUid();
  std::shared_ptr<ItemWriter> writer = parent.CreateChild(reader->GetRank(), uid);
  session.copier->CopyItemBlobs(uid, reader, writer);
  return writer;
}

// Depth first with an explicit stack, so a deep tree does not use up the call stack. A writer
// closes once its enumerator runs out, which is after its children have closed: a root with
// children A and B closes A, B, root.
void DeepCloneItem(WriteSessionState& session, ItemWriter& parent, const ItemReaderPtr& root) {
  struct Level {
    std::shared_ptr<ItemWriter> writer;
    std::unique_ptr<ItemReaderEnumerator> children;
  };
  std::stack<Level> levels;
  std::shared_ptr<ItemWriter> writer = CloneItem(session, parent, root);
  levels.push({writer, root->GetChildren()});
  while (!levels.empty()) {
    session.CheckCancelled(TARVO_ERROR_SITE(kSiteConstant));
    Level& top = levels.top();
    if (!top.children->IsValid()) {
      top.writer->Close();
      levels.pop();
      continue;
    }
    const ItemReaderPtr child = top.children->GetValue();
    std::shared_ptr<ItemWriter> child_writer = CloneItem(session, *top.writer, child);
    // Advance before the push: the child's level is then on top, and when the loop comes back to
    // this one it must stand at the next child.
    top.children->MoveNext();
    levels.push({std::move(child_writer), child->GetChildren()});
  }
}

}  // namespace

// The item must have a parent handle; the recursion tests this before it goes up. An entry that
// exists already holds its own ancestors, so only its count grows. With C below B below A,
// postponing C enters A and B with 1 each; postponing a second child of B makes B 2 and leaves A
// at 1.
void PostponeParentClosing(WriteSessionState& session, const OpenedItem& item) {
  const std::uint64_t parent_handle = item.parent_handle.Get();
  if (const auto entry = session.postponed_data.find(parent_handle);
      entry != session.postponed_data.end()) {
    ++entry->second.postponed_children_count;
    return;
  }
  auto* const parent = session.opened_items.Find(parent_handle);
  if (parent == nullptr) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "it != container.end()");
  }
  PostponedItem entry{parent->value.Share()};
  if (entry.parent_handle.HasValue()) PostponeParentClosing(session, entry);
  entry.postponed_children_count = 1;
  session.postponed_data.emplace(parent_handle, std::move(entry));
}

void FinalizePostponedItem(WriteSessionState& session, const PostponedItem& item,
                           PostponedTable& pass) {
  // An entry may be here only because children held it. Without a pending close its writer stays
  // open, yet its hold on the parent is still released.
  if (item.close_pending) item.writer->Close();
  if (!item.parent_handle.HasValue()) return;
  const std::uint64_t parent_handle = item.parent_handle.Get();
  // The pass table is searched first, since an entry moved there leaves an emptied one behind in
  // the session's table.
  auto parent = pass.find(parent_handle);
  const bool in_pass = parent != pass.end();
  if (!in_pass) {
    parent = session.postponed_data.find(parent_handle);
    // A parent dropped without commit while it waited holds nothing any more.
    if (parent == session.postponed_data.end()) return;
  }
  if (parent->second.postponed_children_count == 0) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "parent.PostponedChildrenCount");
  }
  // A parent still in the session's table is not finalized here even at 0: the loop has yet to
  // reach it and must add its references first.
  if (--parent->second.postponed_children_count != 0 || !in_pass) return;
  // Moved out before the erase, which destroys the entry the recursion still needs.
  const PostponedItem finished = std::move(parent->second);
  pass.erase(parent);
  FinalizePostponedItem(session, finished, pass);
}

void DeepCloneItems(WriteSessionState& session, const OpenedItem& item,
                    const std::vector<ItemUid>& references) {
  if (references.empty()) return;
  if (session.copier == nullptr) {
    // A reference's name is the referenced item's path.
    for (const ItemUid& reference : references) item.writer->AddChildReference(reference.name);
    return;
  }
  for (const ItemUid& reference : references) {
    // The item's backup time takes part in resolving the reference as well as in dating the copy.
    // The rank 0 below has no effect on the copy, which only creates children through this writer.
    const ItemReaderPtr source = session.resolver->Resolve(reference, item.backup_time);
    // Wraps the session's own open item, which it must not close.
    BackupTimeOverridingItemWriter dated(PointerVariant<ItemWriter>::Borrowed(item.writer.get()), 0,
                                         item.backup_time);
    DeepCloneItem(session, dated, source);
  }
}

void RunPostponedItemPass(WriteSessionState& session) {
  PostponedTable pass;
  // Parent and child may come in either order. If B with count 1 comes first, it waits in the pass
  // table and its child C finalizes it from there; if C comes first, B drops to 0 and is finalized
  // on its own turn.
  for (auto& [handle, entry] : session.postponed_data) {
    DeepCloneItems(session, entry, entry.pending_references);
    if (entry.postponed_children_count == 0) {
      FinalizePostponedItem(session, entry, pass);
    } else {
      // These references are written now; left in place, a later pass would add them again.
      entry.pending_references.clear();
      pass.emplace(handle, std::move(entry));
    }
  }
  session.postponed_data = std::move(pass);
}

}  // namespace AppBackup::Detail
