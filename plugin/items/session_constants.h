// The fixed texts that the writer and the readers of session items and item queries share. Keys of
// property and option maps are 8-bit and match byte for byte; item names are UTF-16.
#pragma once

namespace AppBackup {

// Session item properties.
inline constexpr char kArchiveSessionInfoProperty[] = "ArchiveSessionInfo";
inline constexpr char kBackupMethodProperty[] = "BackupMethod";

// The query option keys are in plugin/values/item_query.h.

// The path text of the query that selects session items.
inline constexpr char16_t kSessionQueryPath[] = u"Session";

}  // namespace AppBackup
