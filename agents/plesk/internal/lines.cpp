/*
 * Cuts tool output in two steps: text into lines, then one batch row into columns. ScanLines gives
 * views into `text`, which the caller must keep alive; SplitBatchRow builds new strings, as
 * undoing an escape changes the bytes.
 */
#include "agents/plesk/internal/lines.h"

#include "agents/base/strings.h"

namespace agent::plesk::internal {

std::vector<std::string_view> ScanLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line : base::Lines(text)) {
    if (line.size() > kMaxLineBytes) break;
    lines.push_back(base::TrimCarriageReturn(line));
  }
  return lines;
}

std::vector<std::string> SplitBatchRow(std::string_view line) {
  // Starting with one column makes an empty line one empty column, and a value followed by a tab
  // two columns, the second empty.
  std::vector<std::string> columns(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      columns.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      const char next = line[++i];
      switch (next) {
        case 't':
          columns.back() += '\t';
          break;
        case 'n':
          columns.back() += '\n';
          break;
        case '0':
          columns.back() += '\0';
          break;
        default:
          columns.back() += next;
      }
    } else {
      columns.back() += c;
    }
  }
  return columns;
}

}  // namespace agent::plesk::internal
