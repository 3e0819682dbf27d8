#pragma once
// Checks on a sync request's paths, made before the run touches anything. Stateless.

#include <string>

#include "agents/base/error.h"
#include "agents/fscopy/parameters.h"

namespace agent::fscopy::internal {

// Refuses a path of the request (either root, an include or an exclude) that holds a NUL byte:
// every system call would cut it there and work on another place.
base::Error CheckNoNul(const Parameters& params);

// Refuses roots that overlap: the same directory, or one inside the other, however they are
// spelt (trailing slashes, "..", links, bind mounts). The source is taken as the kernel opens
// it; the destination as the run reaches it, cleaned first. A destination that does not exist
// yet is judged by its parent; a root that cannot be found is left for the run to report.
base::Error CheckRootsApart(const std::string& src, const std::string& dst);

}  // namespace agent::fscopy::internal
