/*
 * Predicts which entries rsync's exclude patterns take, and builds patterns that take one exact
 * path. ExcludedByRsync asks Matches about each pattern until one fits; ExactRsyncPattern escapes
 * by the same wildcard rule that Matches reads by, so the two must change together.
 */
#include "agents/restoreenv/internal/rsync_excludes.h"

#include <fnmatch.h>

#include <algorithm>

namespace agent::restoreenv::internal {

namespace {

constexpr std::string_view kWildcards = "*?[";

bool Matches(std::string pattern, const std::string& path, bool is_dir) {
  // Remembered before the slashes are stripped, since fnmatch would compare them literally. A lone
  // "/" is kept whole.
  const bool directories_only = pattern.size() > 1 && pattern.back() == '/';
  while (pattern.size() > 1 && pattern.back() == '/') pattern.pop_back();
  if (directories_only && !is_dir) return false;
  // rsync reads a backslash as an escape only in a pattern with a wildcard in it.
  const int escapes = pattern.find_first_of(kWildcards) == std::string::npos ? FNM_NOESCAPE : 0;
  if (pattern.find('/') == std::string::npos) {
    // Without a slash in the path, rfind gives npos, and adding 1 wraps to 0: the whole path is
    // the name.
    const std::string name = path.substr(path.rfind('/') + 1);
    return ::fnmatch(pattern.c_str(), name.c_str(), escapes) == 0;
  }
  if (pattern.front() == '/') {
    return ::fnmatch(pattern.c_str() + 1, path.c_str(), FNM_PATHNAME | escapes) == 0;
  }
  // Tries the path from each component on: "a/b" fails on "x/a/b", then matches at offset 2.
  for (std::size_t at = 0;;) {
    if (::fnmatch(pattern.c_str(), path.c_str() + at, FNM_PATHNAME | escapes) == 0) return true;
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

std::string ExactRsyncPattern(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const bool has_wildcard = path.find_first_of(kWildcards) != std::string_view::npos;
  std::string pattern = "/";
  for (const char c : path) {
    // A backslash is doubled only beside a wildcard: `a\b` stays as it is, while `a\*` becomes
    // `/a\\\*`.
    if (has_wildcard && (kWildcards.find(c) != std::string_view::npos || c == '\\')) {
      pattern += '\\';
    }
    pattern += c;
  }
  return pattern;
}

std::vector<std::string> ExactRsyncPatterns(const std::vector<std::string>& paths) {
  std::vector<std::string> patterns;
  patterns.reserve(paths.size());
  for (const std::string& path : paths) patterns.push_back(ExactRsyncPattern(path));
  return patterns;
}

}  // namespace agent::restoreenv::internal
