/*
 * Turns the text of an option file into a map of sections, and lays one such map over another.
 * ParseOptionFile goes line by line: it drops blank and comment lines, cuts a trailing comment
 * with WithoutComment, then either switches the current section or stores a key whose value
 * DecodeValue has unquoted and unescaped. The comment must be cut before decoding, because
 * decoding removes the quotes that protect a "#".
 */
#include "agents/core/db/internal/option_file.h"

#include <cctype>
#include <vector>

#include "agents/base/strings.h"

namespace agent::core::internal {
namespace {

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  return s;
}

// The line up to its comment: the first "#" outside quotes. Inside quotes a backslash keeps the
// next quote from closing them.
std::string_view WithoutComment(std::string_view line) {
  char quote = 0;
  bool escaped = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if ((c == '\'' || c == '"') && !escaped) {
      if (quote == 0) {
        quote = c;
      } else if (quote == c) {
        quote = 0;
      }
    }
    if (quote == 0 && c == '#') return line.substr(0, i);
    // A backslash that is itself escaped does not escape what follows. In 'a\'b # c' # d the
    // second quote is escaped, so the first "#" is still quoted and the cut falls at the second.
    escaped = quote != 0 && c == '\\' && !escaped;
  }
  return line;
}

// The value as the server and its clients take it: one pair of surrounding quotes dropped, then
// the escapes decoded wherever they are; an unknown escape, or a backslash at the end, is kept.
std::string DecodeValue(std::string_view raw) {
  std::string_view value = base::TrimSpace(raw);
  // A lone quote is one character long and is kept, and so are two that differ, as in 'mixed".
  if (value.size() > 1 && (value.front() == '\'' || value.front() == '"') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    switch (next) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 's':
        out += ' ';
        break;
      case '"':
      case '\'':
      case '\\':
        out += next;
        break;
      default:
        out += '\\';
        out += next;
    }
  }
  return out;
}

}  // namespace

base::Result<OptionSections> ParseOptionFile(std::string_view text) {
  OptionSections sections;
  std::string current = "default";
  const std::vector<std::string_view> lines = base::Lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view whole = TrimLeft(base::TrimCarriageReturn(lines[i]));
    if (whole.empty() || whole.front() == '#' || whole.front() == ';') continue;
    // Never empty here: the first character is not "#", so the cut falls at index 1 or later and
    // front() has something to read.
    const std::string_view line = WithoutComment(whole);
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return base::NewError("unclosed section on line " + std::to_string(i + 1));
      }
      current = base::ToLower(base::TrimSpace(line.substr(1, close - 1)));
      // Creates the section even when no key follows.
      sections[current];
      continue;
    }
    // The first "=" or ":" ends the key, so password = x=y keeps x=y as its value.
    const std::size_t delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      return base::NewError("key-value delimiter not found on line " + std::to_string(i + 1));
    }
    const std::string key = base::ToLower(base::TrimSpace(line.substr(0, delim)));
    sections[current][key] = DecodeValue(line.substr(delim + 1));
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
