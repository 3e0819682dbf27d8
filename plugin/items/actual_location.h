// The real place of an item reached through a link, carried down a path walk: empty at a storage
// root and under items that are not below a link; set below a link, where each step extends the
// linked item's real path by the child's name until a child names a real place of its own
// ("ActualUid" at rank 0x10000). Copies share one path builder and never change it. Pure
// functions: any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/foundation/errors/optional.h"
#include "plugin/items/item_reader.h"
#include "plugin/values/item_uid.h"

namespace AppBackup {

class PathBuilder;

struct ActualLocationValue {
  std::shared_ptr<const PathBuilder> FullPath;  // escaped full path of the real item
  std::uint32_t Type = 0;
  std::int64_t BackupTime = 0;
};
using ActualLocation = Core::Optional<ActualLocationValue>;

// The child's location under its parent's. Raises the expression error 0x15d001f
// ("result.FullPath") for a set parent without a path; errors of the reader and of the path
// builder (an empty child name) pass through.
ActualLocation ExtendActualUid(const ItemReader& child, const ActualLocation& parent);
// The uid of a set location, its path rendered as escaped text. Raises 0x15d001f ("FullPath")
// without a path and 0xac0001 for an empty location.
ItemUid ToUid(const ActualLocation& location);

}  // namespace AppBackup
