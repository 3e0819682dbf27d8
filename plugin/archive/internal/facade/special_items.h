// Read-only views of the special attributes every slice item (a child of an archive's root)
// carries: the slice record and its texts, the time zone, the backup state and the statistics.
// Each view reads what it needs once, when made, through the item's resident attributes, and holds
// no reference to the item afterwards: an item read back or one being written (any other item is
// 0x1703E9). A value too short for its field is 0x170813; a short statistic record only makes an
// invalid view, a negative or oversized statistic is reported and kept as it wraps.
#pragma once

#include <cstdint>
#include <string>

#include "plugin/archive/archive_item.h"
#include "plugin/foundation/text/guid.h"

namespace ArchiveApi {

// Resident attribute ids of a slice item.
inline constexpr uint32_t kBackupStateAttribute = 17;
inline constexpr uint32_t kStatisticAttribute = 32;
inline constexpr uint32_t kLongStatisticAttribute = 33;
inline constexpr uint32_t kSliceExtraAttribute = 80;
inline constexpr uint32_t kTimeZoneAttribute = 96;
inline constexpr uint32_t kSliceRecordAttribute = 128;
inline constexpr uint32_t kSliceTextAttribute = 144;

inline constexpr int32_t kNoTimeZone = 0x7FFFFFFF;

struct SliceItem {
  uint64_t id = 0;
  uint64_t record_value = 0;
  uint64_t extra_value = 0;
  Common::Guid guid;
  bool kind_three = false;  // byte 24 of the slice record is 1; the slice reports kind 3, else 1
  std::u16string record_text;
  std::u16string text;
};

struct TimeZoneItem {
  uint64_t id = 0;
  int32_t time_zone = kNoTimeZone;
};

struct BackupStateItem {
  uint32_t state = 0;
  // States 0, 1, 2 and 5.
  bool IsUsable() const { return state <= 2 || state == 5; }
};

struct StatisticItem {
  uint32_t child_counts = 0;
  uint32_t directories_counts = 0;
  uint64_t total_size = 0;
  uint64_t total_size_on_disk = 0;
  uint64_t shared_size_on_disk = 0;
  uint64_t extra_size = 0;  // the long form's sixth value; all ones for the short form
  bool valid = false;
};

// An attribute that occurs more than once: the last one counts.
SliceItem CreateSliceItem(Item& item);
TimeZoneItem CreateTimeZoneItem(Item& item);
// A partially broken item is state 2 whatever it stores.
BackupStateItem CreateBackupStateItem(Item& item);
// The first statistic record of either form counts.
StatisticItem CreateStatisticItem(Item& item);

}  // namespace ArchiveApi
