#pragma once
// Line splitting of tool output: lines end at "\n" (a "\r" before it is dropped); a last line
// without a line end counts when it is not empty; a line longer than 64 KiB ends the reading
// there, without an error, as the tools' other readers do.

#include <cstddef>
#include <string_view>
#include <vector>

namespace agent::plesk::internal {

inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

std::vector<std::string_view> ScanLines(std::string_view text);

}  // namespace agent::plesk::internal
