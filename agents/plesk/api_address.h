#pragma once
// The address of the local panel's XML API: the host's first IPv4 address, found by resolving
// the host's own name, in "https://<address>:8443/enterprise/control/agent.php".

#include <string>
#include <vector>

#include "agents/base/result.h"

namespace agent::plesk {

// The first address that is IPv4, or IPv6 of the IPv4-mapped form (written in dotted IPv4
// form); texts that are no IP address are skipped. "No IPv4 address found for hostname" when
// none qualifies.
base::Result<std::string> FirstIPv4(const std::vector<std::string>& addresses);

// Reads the host name, resolves it (in the resolver's order) and formats the API address.
base::Result<std::string> ApiUrlOfThisHost();

}  // namespace agent::plesk
