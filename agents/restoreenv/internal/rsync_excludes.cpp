#include "agents/restoreenv/internal/rsync_excludes.h"

#include <fnmatch.h>

#include <algorithm>

namespace agent::restoreenv::internal {

namespace {

bool Matches(std::string pattern, const std::string& path, bool is_dir) {
  const bool directories_only = pattern.size() > 1 && pattern.back() == '/';
  while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
  if (directories_only && !is_dir) return false;
  if (pattern.find('/') == std::string::npos) {
    const std::string name = path.substr(path.rfind('/') + 1);
    return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
  }
  if (pattern.front() == '/') {
    return ::fnmatch(pattern.c_str() + 1, path.c_str(), FNM_PATHNAME) == 0;
  }
  for (std::size_t at = 0;;) {
    if (::fnmatch(pattern.c_str(), path.c_str() + at, FNM_PATHNAME) == 0) return true;
    at = path.find('/', at);
    if (at == std::string::npos) return false;
    ++at;
  }
}

}  // namespace

bool ExcludedByRsync(const std::vector<std::string>& patterns, std::string_view path, bool is_dir) {
  const std::string text(path);
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return Matches(p, text, is_dir); });
}

}  // namespace agent::restoreenv::internal
