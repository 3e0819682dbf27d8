/*
 * Computes a relative path purely from the text of both paths: clean them, skip the leading
 * components they share, then climb out of what is left of the base and descend into what is left
 * of the target.
 */
#include "agents/fscopy/internal/path.h"

#include <algorithm>

#include "agents/base/path.h"

namespace agent::fscopy::internal {

base::Result<std::string> RelPath(std::string_view base_path, std::string_view target_path) {
  std::string base = base::CleanPath(base_path);
  const std::string targ = base::CleanPath(target_path);
  if (targ == base) return std::string(".");
  // An empty base has no components to climb out of, so "." and "a/b" give "a/b".
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  auto cannot = [&] {
    return base::NewError("Rel: can't make " + std::string(target_path) + " relative to " +
                          std::string(base_path));
  };
  if (base_slashed != targ_slashed) return cannot();
  const std::size_t bl = base.size();
  const std::size_t tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    // Whole components are compared, so /a/b is no prefix of /a/bc and the result is ../bc.
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  if (base.compare(b0, bi - b0, "..") == 0) return cannot();
  if (b0 != bl) {
    // One ".." per remaining base component: for /a/b and /x the rest is "a/b" with one slash,
    // giving ../../x.
    const auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), '/');
    std::string out = "..";
    for (int i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0);
    }
    return out;
  }
  return targ.substr(t0);
}

}  // namespace agent::fscopy::internal
