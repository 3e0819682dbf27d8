/*
 * Works out an item's real location one step at a time during a path walk, and turns the result
 * back into a uid. A place named by the item itself wins over one derived from its parent.
 */
#include "plugin/items/actual_location.h"

#include "plugin/file/paths/path_builder.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/items/item_properties.h"

namespace AppBackup {
namespace {

constexpr std::uint64_t kSiteConstant = 0xB24D7F019E3C685A;

Core::Optional<ItemUid> FindOwnActualUid(const ItemReader& child) {
  // Items without this rank are settled here, without reading any properties.
  if (!child.HasAttributes(kItemLayerRank)) return {};
  PropertyMapHolder properties;
  child.ReadProperties(kItemLayerRank, properties);
  if (properties == nullptr) return {};
  return FindActualUid(*properties);
}

}  // namespace

ActualLocation ExtendActualUid(const ItemReader& child, const ActualLocation& parent) {
  const Core::Optional<ItemUid> own_place = FindOwnActualUid(child);
  if (own_place.HasValue()) {
    // A link below a link restarts the location.
    const ItemUid& place = own_place.Get();
    return ActualLocationValue{CreatePathBuilder(place.name), place.item_type, place.backup_time};
  }
  // Read before the parent is checked, so a reader error surfaces even under an empty parent.
  const ItemUid uid = child.GetUid();
  if (parent.IsEmpty()) return {};
  const ActualLocationValue& from = parent.Get();
  if (from.FullPath == nullptr) {
    ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "result.FullPath");
  }
  // Only the path grows: a/b with type 1 and time 2 becomes a/b/c, still with 1 and 2.
  return ActualLocationValue{from.FullPath->AddChild(uid.name), from.Type, from.BackupTime};
}

ItemUid ToUid(const ActualLocation& location) {
  const ActualLocationValue& value = location.Get();
  if (value.FullPath == nullptr) ThrowExpressionError(TARVO_ERROR_SITE(kSiteConstant), "FullPath");
  return {value.FullPath->GetPath(), value.Type, value.BackupTime};
}

}  // namespace AppBackup
