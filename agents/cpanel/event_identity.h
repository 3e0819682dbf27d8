#pragma once
// The event-log identity of quill-agent: module "Velmora Quill Agent" with the build's version
// record, vendor system "CPANEL" with the panel's version as whmapi1 reports it. The factory
// itself is core::GetEventLogger.

#include <string>

#include "agents/base/result.h"
#include "agents/core/config/event_identity.h"

namespace agent::cpanel {

inline constexpr core::EventIdentity kQuillIdentity{"Velmora Quill Agent", "CPANEL"};

// Runs "whmapi1 version --output=json" and returns the reply's version, or the command's error,
// or the reply's reason when it is not "OK".
base::Result<std::string> VendorVersion();

}  // namespace agent::cpanel
