/*
 * Gets the panel's version by running whmapi1 and parsing its JSON output; a missing tool or
 * failed command returns before the parser is reached.
 */
#include "agents/cpanel/event_identity.h"

#include "agents/core/config/event_identity.h"
#include "agents/cpanel/response/whm.h"
#include "agents/exec/run.h"

namespace agent::cpanel {

base::Result<std::string> VendorVersion() {
  if (base::Error missing = core::CheckPanelTool("cPanel", "whmapi1")) return missing;
  auto output = exec::RunCommandLogStderr("whmapi1", {"version", "--output=json"});
  if (!output) return output.error();
  return whm::NewVersion(*output);
}

}  // namespace agent::cpanel
