/*
 * Fetches the InnoDB status text, cuts it into lines and sections, and reads labelled numbers from
 * them; a separate helper polls a condition with growing pauses. The sections are views into the
 * text they were cut from, so a caller must keep that string alive while using them.
 */
#include "agents/dbserver/internal/innodb_status.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "agents/base/error.h"
#include "agents/base/scope_exit.h"
#include "agents/core/db/db.h"

namespace agent::dbserver::internal {

namespace {

// Trailing blanks and '\r' go so that a heading can be compared for equality. A last line without
// a line end still counts, while a final '\n' adds no empty line.
std::vector<std::string_view> StatusLines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

// The empty line needs its own test: it holds nothing but dashes too, as far as the search can
// tell.
bool DashLine(std::string_view line) {
  return !line.empty() && line.find_first_not_of('-') == std::string_view::npos;
}

}  // namespace

base::Result<std::string> ReadInnodbStatus(core::SqlConn& conn) {
  auto rows = conn.Query(nullptr, "SHOW ENGINE INNODB STATUS");
  if (!rows) return rows.error();
  base::ScopeExit close([&rows] { core::CloseRows(**rows); });
  std::vector<std::string> row;
  if (!(*rows)->Next()) return base::NewError("the InnoDB status is empty");
  if (base::Error err = (*rows)->Scan(row)) return err;
  if (row.empty()) return base::NewError("the InnoDB status is empty");
  return row.back();
}

std::vector<std::vector<std::string_view>> InnodbStatusSections(std::string_view status,
                                                                 std::string_view heading) {
  const std::vector<std::string_view> lines = StatusLines(status);
  std::vector<std::vector<std::string_view>> sections;
  // Looks for a heading at i - 1 between dashes at i - 2 and i, hence the start at 2: a smaller
  // unsigned index would wrap around.
  for (std::size_t i = 2; i < lines.size(); ++i) {
    if (lines[i - 1] != heading || !DashLine(lines[i]) || !DashLine(lines[i - 2])) continue;
    std::vector<std::string_view>& section = sections.emplace_back();
    // `i` is not moved past the section, so the dashes that end it can also open the next heading.
    for (std::size_t j = i + 1; j < lines.size() && !DashLine(lines[j]); ++j) {
      section.push_back(lines[j]);
    }
  }
  return sections;
}

std::optional<std::uint64_t> NumberAfter(const std::vector<std::string_view>& lines,
                                         std::string_view label) {
  for (std::string_view line : lines) {
    if (!line.starts_with(label)) continue;
    line.remove_prefix(label.size());
    // Finds the last character before the closing digits. For "  3083841" that is index 1 and the
    // number starts at 2; for " 0 12" the part before 12 holds a 0, so there is no number.
    const std::size_t digits = line.find_last_not_of("0123456789");
    if (digits == std::string_view::npos || digits + 1 == line.size() ||
        line.substr(0, digits + 1).find_first_not_of(" \t") != std::string_view::npos) {
      return std::nullopt;
    }
    std::uint64_t n = 0;
    const std::string_view number = line.substr(digits + 1);
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // A number above 18446744073709551615 does not fit and counts as none.
    if (ec != std::errc() || ptr != number.data() + number.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

base::Result<bool> PollUntil(std::chrono::milliseconds limit, std::chrono::milliseconds first,
                             const std::function<base::Result<bool>()>& reached) {
  constexpr auto kLongestPoll = std::chrono::milliseconds(100);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // With a first pause of 2 ms the pauses run 2, 4, 8, 16, 32, 64, then 100. The condition is
  // tried before the deadline is looked at, so even a zero limit gets one try, and a pause that
  // overruns the limit is followed by a last one.
  for (auto poll = first;; poll = std::min(poll * 2, kLongestPoll)) {
    auto now = reached();
    if (!now || *now) return now;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace agent::dbserver::internal
