/*
 * Parses option file text into a map of sections and lays one such map over another. The text is
 * cut into lines that are views into the caller's buffer, and one index walks over them. ReadValue
 * shares that index and moves it past each further line a value takes up, so the main loop does
 * not mistake those lines for keys.
 */
#include "agents/core/internal/option_file.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "agents/base/strings.h"

namespace agent::core::internal {
namespace {

// The cast matters because isspace is undefined for negative char values, which bytes above 127
// can be.
std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The count keeps a value such as 'a'b' whole: it has three quotes, so the outer pair is not
// stripped.
bool HasSurroundingQuote(std::string_view s, char quote) {
  return s.size() >= 2 && s.front() == quote && s.back() == quote &&
         std::count(s.begin(), s.end(), quote) == 2;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Drops the carriage return of files with CRLF line ends.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The value after the delimiter; may consume continuation or multi-line quoted lines.
std::string ReadValue(std::string_view raw, const std::vector<std::string_view>& lines,
                      std::size_t& index) {
  std::string_view line = TrimLeft(raw);
  if (line.empty()) return "";

  std::string_view quote;
  if (line.size() > 3 && line.substr(0, 3) == "\"\"\"") {
    quote = "\"\"\"";
  } else if (line.front() == '`') {
    quote = "`";
  }
  if (!quote.empty()) {
    std::string value(line.substr(quote.size()));
    for (;;) {
      // Searches from the end, so `a`b` yields a`b, and whatever follows the last quote is
      // dropped. With no closing quote the value runs to the end of the text.
      if (const std::size_t end = value.rfind(quote); end != std::string::npos) {
        return value.substr(0, end);
      }
      if (index + 1 >= lines.size()) return value;
      value += '\n';
      value += lines[++index];
    }
  }

  std::string value(base::TrimSpace(line));
  while (!value.empty() && value.back() == '\\' && index + 1 < lines.size()) {
    value.pop_back();
    value += base::TrimSpace(lines[++index]);
  }
  // A semicolon counts only when no " #" is found: "a ;b #c" becomes "a ;b". The comment is cut
  // before the quotes are looked at, so that "x" # note still loses its quotes.
  std::size_t comment = value.find(" #");
  if (comment == std::string::npos) comment = value.find(" ;");
  if (comment != std::string::npos) value = std::string(base::TrimSpace(value.substr(0, comment)));
  if (HasSurroundingQuote(value, '\'') || HasSurroundingQuote(value, '"')) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

base::Result<OptionSections> ParseOptionFile(std::string_view text) {
  OptionSections sections;
  std::string current = "default";
  const std::vector<std::string_view> lines = SplitLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = TrimLeft(lines[i]);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return base::NewError("unclosed section on line " + std::to_string(i + 1));
      }
      current = Lower(base::TrimSpace(line.substr(1, close - 1)));
      // Creates the entry, so a section without keys still appears in the result.
      sections[current];
      continue;
    }
    // The first of either delimiter splits the line: a:b=c gives key a with value b=c.
    const std::size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      return base::NewError("key-value delimiter not found on line " + std::to_string(i + 1));
    }
    const std::string key = Lower(base::TrimSpace(line.substr(0, delim)));
    sections[current][key] = ReadValue(line.substr(delim + 1), lines, i);
  }
  return sections;
}

void MergeOptionSections(OptionSections& into, const OptionSections& from) {
  for (const auto& [name, keys] : from) {
    OptionSection& target = into[name];
    for (const auto& [key, value] : keys) target[key] = value;
  }
}

}  // namespace agent::core::internal
