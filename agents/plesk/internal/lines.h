#pragma once
// Line splitting of tool output: lines end at "\n" (a "\r" before it is dropped); a last line
// without a line end counts when it is not empty; a line longer than 64 KiB ends the reading
// there, without an error, as the tools' other readers do.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace agent::plesk::internal {

inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

std::vector<std::string_view> ScanLines(std::string_view text);

// The columns of one row of the MySQL client's batch output ("plesk db -Ne"): separated by tabs,
// with the client's escapes inside a value undone ("\\t", "\\n", "\\0", "\\\\"), so blanks
// and any other character stay in their column.
std::vector<std::string> SplitBatchRow(std::string_view line);

}  // namespace agent::plesk::internal
