/*
 * Helpers that create directories with a given mode and owner, follow symbolic links, and remove
 * or close files. Creation is layered: the variant with an owner relies on the flag from
 * CreateIfMissing to tell a new directory from one it must leave alone.
 */
#include "agents/core/files/file_helpers.h"

#include <fmt/format.h>

#include "agents/base/log.h"
#include "agents/base/path.h"

namespace agent::core {

void RemoveFile(base::FileSystem& fs, const std::string& path) {
  if (base::Error err = fs.Remove(path)) base::LogWarn("{}", err.Message());
}

base::Result<bool> CreateIfMissing(base::FileSystem& fs, const std::string& path, mode_t mode) {
  // Stat succeeding is enough: a regular file at this path also counts as existing.
  if (fs.Stat(path).ok()) return false;
  base::LogDebug("Creating directory {} with mode={:o}", path, mode);
  if (base::Error err = fs.MkdirAll(path, mode)) {
    return WrapWithText(err,
                        fmt::format("mkdirAll({}, {:o}) failed: {}", path, mode, err.Message()));
  }
  // The umask may have masked the mode at creation: 0755 under umask 077 comes out as 0700, and
  // this sets it back to 0755.
  if (base::Error err = fs.Chmod(path, mode)) {
    return WrapWithText(
        err, fmt::format("call to Chmod({}, {:o}) failed: {}", path, mode, err.Message()));
  }
  return true;
}

base::Error CreateIfMissingWithPermsAndOwner(base::FileSystem& fs, const std::string& path,
                                             mode_t mode, std::optional<Owner> owner) {
  auto created = CreateIfMissing(fs, path, mode);
  if (!created) return created.error();
  if (!*created || !owner) return {};
  base::LogDebug("Changing ownership of directory {} to {}:{}", path, owner->first, owner->second);
  if (base::Error err = fs.Chown(path, owner->first, owner->second)) {
    return WrapWithText(err, fmt::format("call to Chown({}, {}, {}) failed: {}", path, owner->first,
                                         owner->second, err.Message()));
  }
  return {};
}

void CloseFile(base::File* file) {
  if (file == nullptr) return;
  if (base::Error err = file->Close()) {
    base::LogWarn("close file {} failed: {}", file->Name(), err.Message());
  }
}

base::Result<std::string> ResolveSymlink(base::FileSystem& fs, const std::string& path) {
  std::string current = path;
  // One lookup more than the limit, so that a chain of exactly 255 links still gets its end looked
  // at; a 256th link fails.
  for (int hop = 0; hop <= kMaxSymlinkHops; ++hop) {
    auto info = fs.Lstat(current);
    // Not an error: callers must check for the empty string, which also covers a dangling link.
    if (!info) return std::string();
    if (!info->IsSymlink()) return current;
    auto target = fs.ReadLink(current);
    if (!target) {
      return WrapWithText(target.error(),
                          fmt::format("cannot readlink {}: {}", current, target.error().Message()));
    }
    // A relative target counts from the link's own directory: /d/rel pointing to "target"
    // continues at /d/target.
    current = !target->empty() && target->front() == '/'
                  ? *target
                  : base::JoinPath({base::DirName(current), *target});
  }
  return base::NewError(
      fmt::format("cannot resolve {}: more than {} symbolic links", path, kMaxSymlinkHops));
}

}  // namespace agent::core
