#include "agents/exec/internal/look_path.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace agent::exec::internal {
namespace {

// Empty when `file` is an executable file, else why not.
std::string CheckExecutable(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return base::SystemError("stat", file, errno).Message();
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0) return "permission denied";
  return "";
}

base::Error LookupError(const std::string& name, const std::string& cause) {
  return base::NewError(fmt::format("exec: {}: {}", QuoteName(name), cause));
}

}  // namespace

std::string QuoteName(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c >= 0x80) {
      // Keep a well-formed multi-byte sequence; escape stray bytes.
      const std::size_t len = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
      bool valid = len > 0 && c < 0xf5 && i + len <= text.size();
      for (std::size_t k = 1; valid && k < len; ++k) {
        valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
      }
      if (valid) {
        out.append(text.substr(i, len));
        i += len - 1;
      } else {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out += '"';
  return out;
}

base::Result<std::string> LookPathOs(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (std::string why = CheckExecutable(name); !why.empty()) return LookupError(name, why);
    return name;
  }
  const char* env_path = std::getenv("PATH");
  const std::string search = env_path != nullptr ? env_path : "";
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = search.find(':', begin);
    const std::string_view dir =
        std::string_view(search).substr(begin, end == std::string::npos ? end : end - begin);
    const std::string candidate = fmt::format("{}/{}", dir.empty() ? "." : dir, name);
    if (!name.empty() && CheckExecutable(candidate).empty()) return candidate;
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return LookupError(name, "executable file not found in $PATH");
}

}  // namespace agent::exec::internal
