// What a place's backups accessor may tell of a backup beyond what `BackupsAccessor` offers: the
// extent of its metadata and its size (`BackupMetaSource`), and the session-attribute properties
// that carry them. A session item of this storage asks the accessor for it when the accessor
// offers it; no place of this system does yet.
#pragma once

#include <cstdint>
#include <set>

#include "plugin/foundation/text/guid.h"
#include "plugin/values/property_map.h"

namespace AppBackup::Incremental {

struct BackupMetaRecord {
  std::uint64_t meta_offset = 0;
  std::uint64_t meta_size = 0;
  std::set<std::uint64_t> volumes;
  std::uint64_t backup_size = 0;
};

class BackupMetaSource {
 public:
  virtual BackupMetaRecord FindBackupMeta(const Common::Guid& session) = 0;
  virtual ~BackupMetaSource() = default;
};

// "BackupMetaOffset", "BackupMetaSize", "BackupMetaVolumes" and "BackupSize" into `properties`.
void WriteBackupMetaProperties(const BackupMetaRecord& meta, PropertyMap& properties);

}  // namespace AppBackup::Incremental
