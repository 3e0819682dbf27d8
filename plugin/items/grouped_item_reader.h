// One root over the roots of several item storages, and the creation of a session's link
// resolver over its storages. The grouped root merges ranks (each once, ascending) and
// properties (the first reader's value of a key wins), finds a child in the first reader that has
// it, and enumerates every reader's children in turn.
#pragma once

#include <memory>
#include <vector>

#include "plugin/items/item_delegates.h"
#include "plugin/items/link_resolver.h"

namespace AppBackup {

class GroupedItemReader : public ItemReaderDelegate {
 public:
  explicit GroupedItemReader(std::vector<ItemReaderPtr> readers);
  void GetAttributeRanks(std::vector<std::uint32_t>& ranks) const override;
  bool HasAttributes(std::uint32_t rank) const override;
  void ReadProperties(std::uint32_t rank, PropertyMapHolder& holder) const override;
  ItemReaderPtr FindChild(const ItemUid& uid) const override;
  std::unique_ptr<ItemReaderEnumerator> GetChildren() const override;

 private:
  std::vector<ItemReaderPtr> readers_;
};

// Opens every storage's root with the new resolver. The handle returned keeps the root alive;
// storages keep only the resolver, so once the handle is released the resolver's `Find` fails.
std::shared_ptr<LinkResolver> CreateLinkResolver(
    const std::vector<std::shared_ptr<ItemStorageReader>>& storages,
    std::shared_ptr<ItemByUidFinder> finder);

}  // namespace AppBackup
