#pragma once
// Reading /proc/<pid>/mountinfo.

#include <string>
#include <string_view>
#include <vector>

namespace agent::base {

// The mount points of a mountinfo text in order, their octal escapes ("\040") decoded; lines
// with fewer than five fields are skipped.
std::vector<std::string> ParseMountInfoTargets(std::string_view mountinfo);

}  // namespace agent::base
