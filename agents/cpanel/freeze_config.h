#pragma once
// The freeze settings of quill-agent: the shared freeze settings (their keys at the top level)
// and the cPanel ones. Filled once per run by the freeze command; the metadata collector reads
// it. Plain values.

#include <cstdint>
#include <string>

#include "agents/core/config/config.h"
#include "agents/core/config/config_records.h"

namespace agent::cpanel {

struct FreezeConfig : core::FreezeConfigBase {
  std::string MountPoint;                   // mount_point: mounted sub-directories are purged
  std::int64_t FSInfoInMeta = 0;            // fs_info_in_meta: file-tree depth, 0 = none
  std::int64_t FSCollectionTimeoutSec = 0;  // fs_collection_timeout, seconds
};

void DecodeConfig(core::ConfigDecoder& d, FreezeConfig& c);

}  // namespace agent::cpanel
