/*
 * Presents several readers as one and builds the link resolver that searches beneath them. The
 * merging methods ask the readers in the order given, and that order decides which one wins when
 * two share a key or a child. CreateLinkResolver opens the storages with a resolver that has no
 * root yet, gives it the root afterwards, and returns a handle that ties the root's lifetime to
 * the caller.
 */
#include "plugin/items/grouped_item_reader.h"

#include <set>
#include <utility>

#include "plugin/items/container_enumerators.h"
#include "plugin/items/group_unwinding_enumerator.h"
#include "plugin/items/null_item_reader.h"
#include "plugin/items/transforming_enumerators.h"

namespace AppBackup {
namespace {

using ChildGroup = std::shared_ptr<ItemReaderEnumerator>;

// A named type, so it can be a template argument below. The returned unique_ptr becomes a shared
// one, which the unwinding enumerator can hold as its current group.
struct ChildrenOf {
  ChildGroup operator()(const ItemReaderPtr& reader) const { return reader->GetChildren(); }
};

// Drops the resolver before the root.
struct ResolverHandle {
  // Members are destroyed in reverse order, so `root` must stay declared first.
  ItemReaderPtr root;
  std::shared_ptr<LinkResolver> resolver;
};

}  // namespace

// The base receives a null reader, so anything not overridden here does not reach `readers_`.
GroupedItemReader::GroupedItemReader(std::vector<ItemReaderPtr> readers)
    : ItemReaderDelegate(ItemReaderPtr(CreateNullItemReader())), readers_(std::move(readers)) {}

void GroupedItemReader::GetAttributeRanks(std::vector<std::uint32_t>& ranks) const {
  // The set removes repeats and sorts: {3, 1} and {2, 3} give 1, 2, 3.
  std::set<std::uint32_t> all;
  std::vector<std::uint32_t> scratch;
  for (const ItemReaderPtr& reader : readers_) {
    reader->GetAttributeRanks(scratch);
    all.insert(scratch.begin(), scratch.end());
  }
  ranks.assign(all.begin(), all.end());
}

bool GroupedItemReader::HasAttributes(std::uint32_t rank) const {
  for (const ItemReaderPtr& reader : readers_) {
    if (reader->HasAttributes(rank)) return true;
  }
  return false;
}

void GroupedItemReader::ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const {
  if (holder == nullptr) holder = std::make_shared<PropertyMap>();
  // Emptied in place even if no reader has the rank, so old entries do not survive.
  holder->clear();
  for (const ItemReaderPtr& reader : readers_) {
    if (!reader->HasAttributes(rank)) continue;
    // Starts null for each reader, which must create the map itself, since it is dereferenced
    // below.
    PropertyMapHolder scratch;
    reader->ReadProperties(rank, scratch);
    // insert keeps a key the result already has: the first reader's value wins.
    holder->insert(scratch->begin(), scratch->end());
  }
}

ItemReaderPtr GroupedItemReader::FindChild(const ItemUid& uid) const {
  for (const ItemReaderPtr& reader : readers_) {
    if (ItemReaderPtr child = reader->FindChild(uid)) return child;
  }
  return nullptr;
}

std::unique_ptr<ItemReaderEnumerator> GroupedItemReader::GetChildren() const {
  using Readers = Detail::DataEnumeratorOverStlContainer<std::vector<ItemReaderPtr>>;
  using Groups = Detail::UnaryTransformingDataEnumerator<ChildGroup, ItemReaderPtr, ChildrenOf>;
  using Unwinding = Detail::GroupUnwindingDataEnumerator<ItemReaderPtr, ChildGroup>;
  // Readers become groups of children, and the unwinding joins those groups. Children with equal
  // uids in two readers both appear, whereas FindChild returns the first.
  auto groups = std::make_unique<Groups>(
      Detail::EnumeratorHolder<ItemReaderPtr>::Owned(std::make_unique<Readers>(readers_)),
      ChildrenOf());
  return std::make_unique<Unwinding>(
      Detail::EnumeratorHolder<ChildGroup>::Owned(std::move(groups)));
}

std::shared_ptr<LinkResolver> CreateLinkResolver(
    const std::vector<std::shared_ptr<ItemStorageReader>>& storages,
    std::shared_ptr<ItemByUidFinder> finder) {
  // Opening a root needs the resolver, so it starts with an empty weak root.
  auto resolver = std::make_shared<LinkResolver>(std::move(finder), std::weak_ptr<ItemReader>());
  std::vector<ItemReaderPtr> roots;
  for (const auto& storage : storages) {
    if (ItemReaderPtr root = storage->OpenRootReader(resolver)) roots.push_back(std::move(root));
  }
  if (roots.empty()) return resolver;
  ItemReaderPtr root = roots.size() == 1 ? std::move(roots.front())
                                         : std::make_shared<GroupedItemReader>(std::move(roots));
  // Must come before `root` is moved into the handle.
  resolver->SetRoot(root);
  auto handle = std::make_shared<ResolverHandle>(ResolverHandle{std::move(root), resolver});
  // The aliasing constructor points at the resolver but shares ownership of the handle, so
  // releasing it can free the root while storages still hold the resolver.
  return std::shared_ptr<LinkResolver>(handle, handle->resolver.get());
}

}  // namespace AppBackup
