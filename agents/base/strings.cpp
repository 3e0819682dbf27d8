/*
 * Cuts and trims text by narrowing views of it, so apart from ToLower, which builds a new string,
 * the results point into the caller's memory and copy no characters.
 */
#include "agents/base/strings.h"

namespace agent::base {
namespace {

// A fixed byte comparison gives the same answer in every locale and takes negative char values,
// which std::isspace must not be given.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsSpace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !IsSpace(text[i])) ++i;
    // Trailing white space leads to one more round that finds no field: for "a " that round ends
    // with start and i both 2, and nothing is added.
    if (i > start) fields.push_back(text.substr(start, i - start));
  }
  return fields;
}

std::vector<std::string_view> Split(std::string_view text, char separator, std::size_t max_pieces) {
  std::vector<std::string_view> pieces;
  // The limit is tested before the search: "u:h:1:2" with 3 pieces is cut twice, then 2 + 1 < 3
  // fails and "1:2" stays whole.
  for (std::size_t end;
       pieces.size() + 1 < max_pieces && (end = text.find(separator)) != std::string_view::npos;) {
    pieces.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  pieces.push_back(text);
  return pieces;
}

std::vector<std::string_view> Lines(std::string_view text, char line_end) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find(line_end);
    lines.push_back(text.substr(0, end));
    // Must come before the cut below: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view TrimCarriageReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace agent::base
