/*
 * Judges a sync request by its paths: one check searches each path string for a NUL byte, the
 * other resolves both roots and compares directories by device and inode. For the overlap it first
 * turns each root into a real path, then climbs from one towards "/" looking for the other. An
 * empty error means no objection.
 */
#include "agents/fscopy/internal/roots.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "agents/base/path.h"
#include "agents/base/text_format.h"

namespace agent::fscopy::internal {

using base::Error;

namespace {

struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

// stat follows links, so different spellings of one directory give the same pair; any failure, not
// just a missing path, gives nullopt.
std::optional<Identity> IdentityOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Identity{st.st_dev, st.st_ino};
}

std::optional<std::string> RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// `path` with every link resolved; a missing last element is joined to its parent's real path.
std::optional<std::string> RealPathOf(const std::string& path) {
  if (auto real = RealPath(path)) return real;
  const std::string clean = base::CleanPath(path);
  if (clean == "/" || clean == "." || clean.ends_with("/..") || clean == "..") return std::nullopt;
  auto parent = RealPath(base::DirName(clean));
  if (!parent) return std::nullopt;
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so all of "new" is taken.
  return base::JoinPath({*parent, clean.substr(clean.find_last_of('/') + 1)});
}

// True when `real` or a directory above it is `target`.
bool AtOrBelow(std::string real, const Identity& target) {
  // `real` must be absolute for the climb to end at "/". A missing path has no identity and
  // matches nothing: with source /a and a missing destination /a/new, the first step fails and the
  // second, at /a, matches.
  for (;;) {
    if (IdentityOf(real) == target) return true;
    if (real == "/") return false;
    real = base::DirName(real);
  }
}

}  // namespace

Error CheckNoNul(const Parameters& params) {
  const auto check = [](std::string_view what, const std::string& path) -> Error {
    if (path.find('\0') == std::string::npos) return {};
    return base::NewError(fmt::format("{} path {} contains a NUL byte", what, base::Quote(path)));
  };
  if (Error err = check("source", params.Source)) return err;
  if (Error err = check("destination", params.Destination)) return err;
  for (const std::string& path : params.Include) {
    if (Error err = check("include", path)) return err;
  }
  for (const std::string& path : params.Exclude) {
    if (Error err = check("exclude", path)) return err;
  }
  return {};
}

Error CheckRootsApart(const std::string& src, const std::string& dst) {
  const auto src_real = RealPath(src);
  const auto dst_real = RealPathOf(base::CleanPath(dst));
  if (!src_real || !dst_real) return {};
  const auto src_id = IdentityOf(*src_real);
  if (!src_id) return {};
  // Empty for a destination yet to be made; it cannot contain the source, so the last test below
  // is skipped.
  const auto dst_id = IdentityOf(*dst_real);
  std::string_view why;
  if (dst_id == src_id) {
    why = "they are the same directory";
  } else if (AtOrBelow(*dst_real, *src_id)) {
    why = "the destination is inside the source";
  } else if (dst_id && AtOrBelow(*src_real, *dst_id)) {
    why = "the source is inside the destination";
  } else {
    return {};
  }
  return base::NewError(fmt::format("source {} and destination {} overlap: {}", src, dst, why));
}

}  // namespace agent::fscopy::internal
