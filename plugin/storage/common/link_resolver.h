// `LinkResolver`: finds the reader of an item that a link names by its uid, walking the session's
// item tree from its root reader and caching the readers passed on the way (item_by_uid_finder.h),
// and marks a found item as reached through a link. The resolver holds its root weakly: once the
// session's handle is released and the root is gone, `Find` fails.
//
// Errors: 0x165000c "Failed to resolve item '{0}' by its reference." from `Find` without a root
// and from `Resolve` for an item that does not exist; errors of the readers pass through.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "plugin/query/values/item_uid.h"
#include "plugin/serialize/property_name_encoder.h"
#include "plugin/storage/common/item_by_uid_finder.h"
#include "plugin/storage/common/item_reader.h"

namespace AppBackup {

inline constexpr std::uint32_t kItemReferenceNotResolvedErrorCode = 0x165000c;

class LinkResolver {
 public:
  LinkResolver(std::shared_ptr<ItemByUidFinder> finder, std::weak_ptr<ItemReader> root);

  // Set once by the session's creation of its resolver, before anyone resolves.
  void SetRoot(std::weak_ptr<ItemReader> root) { root_ = std::move(root); }

  // Null when no such item exists.
  ItemReaderPtr Find(const ItemUid& uid) const;
  // The item marked as reached through a link from a tree of `backup_time`.
  ItemReaderPtr Resolve(const ItemUid& uid, std::int64_t backup_time) const;

  const std::shared_ptr<PropertyNameEncoder>& GetPropertyNameEncoder() const { return encoder_; }
  // The root while the session's handle keeps it; null after.
  ItemReaderPtr GetRoot() const { return root_.lock(); }

 private:
  std::shared_ptr<ItemByUidFinder> finder_;
  std::weak_ptr<ItemReader> root_;
  std::shared_ptr<PropertyNameEncoder> encoder_;
};

// The path walk: the cached reader, or the walk down from the nearest cached ancestor or the
// root. Descendants of an item with "ActualUid" report their own real place.
ItemReaderPtr FindLinkedItem(ItemByUidFinder& finder, const ItemReaderPtr& root,
                             const ItemUid& uid);

// Adds "ActualUid" (unless the item has its own) and "IsReference" at rank 0x10000, and the
// backup time of the reading tree when it differs from the item's.
void WrapLinkedItemReader(ItemReaderPtr& reader, const ItemUid& uid, std::int64_t backup_time);

}  // namespace AppBackup
