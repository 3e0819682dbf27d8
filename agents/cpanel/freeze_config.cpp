/*
 * Reads the shared freeze settings through the base overload, then the cPanel keys into the same
 * FreezeConfig.
 */
#include "agents/cpanel/freeze_config.h"

namespace agent::cpanel {

void DecodeConfig(core::ConfigDecoder& d, FreezeConfig& c) {
  core::DecodeConfig(d, static_cast<core::FreezeConfigBase&>(c));
  d.String("mount_point", c.MountPoint);
  d.Int("fs_info_in_meta", c.FSInfoInMeta);
  d.Int("fs_collection_timeout", c.FSCollectionTimeoutSec);
}

}  // namespace agent::cpanel
