#pragma once
// Ordering of paths by depth: fewer "/" first, each path counted as if it ended in "/".

#include <string_view>

namespace agent::restoreenv {

bool PathDepthComparator(std::string_view a, std::string_view b);

}  // namespace agent::restoreenv
