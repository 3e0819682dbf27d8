// `LinkResolver`: finds the reader of an item that a link names by its uid, walking the session's
// item tree from its root reader and caching the readers passed on the way (item_by_uid_finder.h),
// and marks a found item as reached through a link. The resolver holds its root weakly: once the
// session's handle is released and the root is gone, `Find` fails.
//
// Errors: 0x165000c "Failed to resolve item '{0}' by its reference." from `Find` without a root
// and from `Resolve` for an item that does not exist; 0x165000c too, with its own text, when
// finding an item needs that very item found first (its path passes through a reference that
// leads back to it) or finds nest deeper than `kMaxNestedFinds`: such a reference is unresolved,
// as callers that go on without an unresolved reference expect. Errors of the readers pass
// through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin/items/item_by_uid_finder.h"
#include "plugin/items/item_reader.h"
#include "plugin/serialize/property_name_encoder.h"
#include "plugin/values/item_uid.h"

namespace AppBackup {

inline constexpr std::uint32_t kItemReferenceNotResolvedErrorCode = 0x165000c;
// A reference refused when written because it leads back (see `LeadsBackToReferrer`).
inline constexpr std::uint32_t kItemReferenceLoopErrorCode = 0x1650030;

// Finds on one thread, each reached through a reference met by the one before, that one chain of
// references may nest.
inline constexpr std::size_t kMaxNestedFinds = 64;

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

// Whether a reference to `target` (an escaped full path; the reference is named after its last
// component) made by the item at `referrer` (its names from the top) leads back to the reference
// itself, to the referrer or to one of its ancestors: walking the tree through it would never end.
// A bad escape in `target` throws the path builder's error.
bool LeadsBackToReferrer(const std::u16string& target, const std::vector<std::u16string>& referrer);
// `code` (0x1650030 when written, 0x165000c when read) with the text naming the target.
[[noreturn]] void ThrowReferenceLoop(const Common::LineTag& site, std::uint32_t code,
                                     const std::u16string& target);

// The path walk: the cached reader, or the walk down from the nearest cached ancestor or the
// root. Descendants of an item with "ActualUid" report their own real place.
ItemReaderPtr FindLinkedItem(ItemByUidFinder& finder, const ItemReaderPtr& root,
                             const ItemUid& uid);

// Adds "ActualUid" (unless the item has its own) and "IsReference" at rank 0x10000, and the
// backup time of the reading tree when it differs from the item's.
void WrapLinkedItemReader(ItemReaderPtr& reader, const ItemUid& uid, std::int64_t backup_time);

}  // namespace AppBackup
