/*
 * Turns configuration text into a flat map from lower-cased keys to values, with one parser for
 * ini files and one for shell-like assignments. Both walk the text line by line, skip blanks and
 * comments, and return an error at the first line they cannot read, dropping what was collected so
 * far. The ini parser hands each value to IniValue for quotes and comments; the environment-style
 * parser handles quotes itself and passes all but single-quoted values through Expand.
 */
#include "agents/core/config/internal/config_files.h"

#include <cctype>
#include <cstdlib>
#include <vector>

#include "agents/base/strings.h"

namespace agent::core::internal {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// An ini value: a ``-quoted or """-quoted value is taken as it is; otherwise the text is cut at
// the first comment character, trimmed, and one pair of surrounding quotes is removed.
std::string IniValue(std::string_view raw) {
  std::string_view v = base::TrimSpace(raw);
  if (v.empty()) return "";
  for (std::string_view quote : {std::string_view("\"\"\""), std::string_view("`")}) {
    // The closing quote is searched from the end, so "`x ; y`" yields "x ; y" with its semicolon.
    // The position check stops the opening quote from serving as its own closing one; such a value
    // falls through to the plain rules.
    if (v.size() > quote.size() && v.substr(0, quote.size()) == quote) {
      const auto end = v.rfind(quote);
      if (end >= quote.size()) return std::string(v.substr(quote.size(), end - quote.size()));
    }
  }
  if (const auto hash = v.find_first_of("#;"); hash != std::string_view::npos) {
    v = base::TrimSpace(v.substr(0, hash));
  }
  // The length check keeps a lone quote character as it is, since it cannot be both ends of a
  // pair.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

// The dot lets an environment-style file name a sectioned key: "APP.TMP_PATH" becomes
// "app.tmp_path", the same key an ini file produces. The cast is needed because isalnum is
// undefined for negative char values.
bool IsKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

// Expands $NAME and ${NAME} (NAME of upper-case letters, digits and "_") from the values read so
// far, then the process environment; "\$" keeps a literal "$".
std::string Expand(std::string_view v, const ConfigValues& raw_env) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    if (v[i] != '$') {
      out += v[i];
      continue;
    }
    std::size_t j = i + 1;
    const bool braced = j < v.size() && v[j] == '{';
    if (braced) ++j;
    const std::size_t name_start = j;
    while (j < v.size() && (std::isupper(static_cast<unsigned char>(v[j])) ||
                            std::isdigit(static_cast<unsigned char>(v[j])) || v[j] == '_')) {
      ++j;
    }
    const std::string name(v.substr(name_start, j - name_start));
    if (braced) {
      if (j < v.size() && v[j] == '}') ++j;
    }
    // A "$" with no usable name after it is ordinary text, so "$home" stays as written because
    // lower-case letters do not form a name.
    if (name.empty() && !braced) {
      out += '$';
      continue;
    }
    // Earlier lines of the file win over the process environment. A name found in neither expands
    // to nothing. Inserted text is not scanned again, so a "$" inside it stays.
    if (auto it = raw_env.find(name); it != raw_env.end()) {
      out += it->second;
    } else if (const char* env = std::getenv(name.c_str())) {
      out += env;
    }
    // The loop adds one, so scanning resumes at the first character after the reference: for
    // "$A/x" that is the slash.
    i = j - 1;
  }
  return out;
}

// The rest of a line after a value must be blank or a comment.
bool OnlyComment(std::string_view rest) {
  rest = base::TrimSpace(rest);
  return rest.empty() || rest.front() == '#';
}

}  // namespace

base::Result<ConfigValues> ParseIniConfig(std::string_view text) {
  // Drops a UTF-8 byte order mark, which would otherwise become part of the first key or hide a
  // section header.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  ConfigValues values;
  std::string section = "default";
  int number = 0;
  for (std::string_view raw : base::Lines(text)) {
    // Counted before blank and comment lines are skipped, so the number in an error matches the
    // line in the file.
    ++number;
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const auto close = line.find(']');
      if (close == std::string_view::npos) {
        return base::NewError("unclosed section on line " + std::to_string(number));
      }
      section = base::ToLower(base::TrimSpace(line.substr(1, close - 1)));
      continue;
    }
    // The earlier of the two delimiters splits the line, so the value may contain either: "a =
    // b:c" gives "b:c".
    const auto delim = line.find_first_of("=:");
    if (delim == std::string_view::npos) {
      return base::NewError("key-value delimiter not found on line " + std::to_string(number));
    }
    std::string_view key = base::TrimSpace(line.substr(0, delim));
    if (key.size() >= 2 && (key.front() == '"' || key.front() == '`') &&
        key.back() == key.front()) {
      key = key.substr(1, key.size() - 2);
    }
    if (key.empty()) return base::NewError("empty key name on line " + std::to_string(number));
    // Assignment overwrites, so a repeated key keeps its last value, and a section that appears
    // twice adds to the same keys.
    values[section + "." + base::ToLower(key)] = IniValue(line.substr(delim + 1));
  }
  return values;
}

base::Result<ConfigValues> ParseEnvConfig(std::string_view text) {
  ConfigValues raw;  // names as written, for expansion
  ConfigValues values;
  int number = 0;
  for (std::string_view line : base::Lines(text)) {
    ++number;
    std::string_view s = base::TrimSpace(line);
    if (s.empty() || s.front() == '#') continue;
    const auto bad = [&] {
      return base::NewError("line " + std::to_string(number) + " doesn't match format");
    };
    // The whitespace check leaves names such as "exported", or a variable called "export" itself,
    // to be read as keys.
    if (s.substr(0, 6) == "export" && s.size() > 6 && IsSpace(s[6]))
      s = base::TrimSpace(s.substr(6));
    std::size_t k = 0;
    while (k < s.size() && IsKeyChar(s[k])) ++k;
    if (k == 0) return bad();
    const std::string name(s.substr(0, k));
    std::string_view rest = s.substr(k);
    const std::string_view after_space = base::TrimSpace(rest);
    // "=" may have spaces around it, but ":" must directly follow the name and be followed by
    // whitespace. "KEY: v" is accepted; "KEY:v" and a bare "KEY:" are rejected.
    if (!after_space.empty() && after_space.front() == '=') {
      rest = base::TrimSpace(after_space.substr(1));
    } else if (!rest.empty() && rest.front() == ':' && rest.size() > 1 && IsSpace(rest[1])) {
      rest = base::TrimSpace(rest.substr(1));
    } else {
      return bad();
    }
    std::string value;
    if (!rest.empty() && rest.front() == '\'') {
      // The last single quote on the line closes the value. Position 0 means only the opening
      // quote exists.
      const auto close = rest.rfind('\'');
      if (close == 0 || !OnlyComment(rest.substr(close + 1))) return bad();
      value = std::string(rest.substr(1, close - 1));  // literal
    } else if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      std::string inner;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          const char next = rest[++i];
          if (next == 'n')
            inner += '\n';
          else if (next == 'r')
            inner += '\r';
          else if (next == '$')
            inner += "\\$";  // kept escaped for the expansion
          else
            inner += next;
          continue;
        }
        inner += rest[i];
      }
      if (i >= rest.size() || !OnlyComment(rest.substr(i + 1))) return bad();
      // Expansion comes after the escapes are resolved. "\$HOME" arrives here still escaped, and
      // Expand turns it into a literal "$HOME".
      value = Expand(inner, raw);
    } else {
      // An unquoted value ends at the first "#", even without a space before it.
      value = Expand(base::TrimSpace(rest.substr(0, rest.find('#'))), raw);
    }
    // Stores the expanded text under the name's original case, so a later "$NAME" gets the
    // finished value.
    raw[name] = value;
    values[base::ToLower(name)] = value;
  }
  return values;
}

}  // namespace agent::core::internal
