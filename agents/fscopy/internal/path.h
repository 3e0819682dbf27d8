#pragma once
// Relative paths with the exact results the sync's include checks and messages rely on: as Go's
// filepath.Rel on Linux. Clean and Join are agents/base/path.h.

#include <string>
#include <string_view>

#include "agents/base/result.h"

namespace agent::fscopy::internal {

// `target` relative to `base`, lexically; fails when one is absolute and the other not, or when
// the answer would need the working directory.
base::Result<std::string> RelPath(std::string_view base, std::string_view target);

}  // namespace agent::fscopy::internal
