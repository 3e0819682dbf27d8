// `AppBackup::ItemUid`: the identity of an item in the logical tree. A plain value.
#pragma once

#include <cstdint>
#include <string>

namespace AppBackup {

struct ItemUid {
  std::u16string name;
  std::uint32_t item_type = 0;
  std::uint64_t backup_time = 0;

  friend bool operator==(const ItemUid&, const ItemUid&) = default;
};

}  // namespace AppBackup
