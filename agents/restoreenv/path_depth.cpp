/*
 * Ranks paths by their number of "/": "/" is 1, "/data" and "/data/" are both 2, "/srv/data" is 3.
 */
#include "agents/restoreenv/path_depth.h"

#include <algorithm>

namespace agent::restoreenv {

namespace {
long Depth(std::string_view path) {
  const long slashes = std::count(path.begin(), path.end(), '/');
  // The empty path is tested first, as back() needs a character.
  return path.empty() || path.back() != '/' ? slashes + 1 : slashes;
}
}  // namespace

bool PathDepthComparator(std::string_view a, std::string_view b) { return Depth(a) < Depth(b); }

}  // namespace agent::restoreenv
