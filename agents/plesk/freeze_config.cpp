/*
 * Decodes the shared freeze settings first, then the one key added here.
 */
#include "agents/plesk/freeze_config.h"

namespace agent::plesk {

void DecodeConfig(core::ConfigDecoder& d, FreezeConfig& c) {
  core::DecodeConfig(d, static_cast<core::FreezeConfigBase&>(c));
  d.Bool("api_tls_skip_verify", c.TLSSkipVerify);
}

}  // namespace agent::plesk
