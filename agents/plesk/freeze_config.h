#pragma once
// The freeze settings of brisk-agent: the shared freeze settings (their keys at the top level),
// the XML API's verification switch and the psa.conf settings, which the configuration loading
// does not touch. Filled once per run by the freeze command; the collection reads it.

#include "agents/core/config/config.h"
#include "agents/core/config/config_records.h"
#include "agents/plesk/panel_tools.h"

namespace agent::plesk {

struct FreezeConfig : core::FreezeConfigBase {
  PsaConfig Psa;               // from /etc/psa/psa.conf
  bool TLSSkipVerify = false;  // api_tls_skip_verify
};

void DecodeConfig(core::ConfigDecoder& d, FreezeConfig& c);

}  // namespace agent::plesk
