// `AppBackup::ItemUid`: the identity of an item in the logical tree. A plain value.
//
// Uids order by backup time (signed), then item type, then name unit by unit as unsigned 16-bit
// numbers, a proper prefix first; ordered maps and caches of items are keyed by this order.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

namespace AppBackup {

struct ItemUid {
  std::u16string name;
  std::uint32_t item_type = 0;
  // Signed: stored records keep the same eight bytes either way, but times order as signed.
  std::int64_t backup_time = 0;

  friend bool operator==(const ItemUid&, const ItemUid&) = default;
  friend bool operator<(const ItemUid& a, const ItemUid& b) {
    // std::u16string compares char16_t units, which are unsigned, and puts a prefix first.
    return std::tie(a.backup_time, a.item_type, a.name) <
           std::tie(b.backup_time, b.item_type, b.name);
  }
};

}  // namespace AppBackup
