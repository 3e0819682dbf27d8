#include "agents/restoreenv/internal/rsync_links.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/text_format.h"
#include "agents/fscopy/file.h"
#include "agents/restoreenv/internal/rsync_excludes.h"

namespace agent::restoreenv::internal {

using base::Error;
using fscopy::EntryKind;
using fscopy::File;
using fscopy::HasErrno;

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;

// Calls `visit` with each component of a slash-separated `text`, empty ones and "." left out;
// stops at the first that `visit` answers false to and says so.
template <typename Visit>
bool EachComponent(std::string_view text, Visit visit) {
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    const std::string_view part = text.substr(start, slash - start);
    start = slash + 1;
    if (!part.empty() && part != "." && !visit(part)) return false;
  }
  return true;
}

std::string_view LastName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

class LinkFinder {
 public:
  LinkFinder(const base::ContextPtr& ctx, const fscopy::Parameters& params)
      : ctx_(ctx),
        params_(params),
        destination_(base::CleanPath(params.Destination)),
        exclude_(ExactRsyncPatterns(params.Exclude)) {}

  // The entries below the open directory `dir`, at `path` in the tree ("" for the top).
  Error Below(File& dir, const std::string& path) {
    if (ctx_->Done()) return ctx_->Err();
    std::vector<fscopy::DirEntry> entries;
    if (Error err = dir.ReadDir(-1, entries)) return err;
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.Name() < b.Name(); });
    for (const fscopy::DirEntry& entry : entries) {
      const std::string child = path.empty() ? entry.Name() : path + "/" + entry.Name();
      if (Excluded(child, entry.IsDir())) continue;
      if (Error err = Visit(dir, entry.Name(), child, entry.Kind())) return err;
    }
    return {};
  }

  // One requested path below the top `root`, with what lies below it.
  Error Requested(File& root, const std::string& path) {
    if (path == ".") return Below(root, "");
    std::string above;
    const bool kept = EachComponent(path, [&](std::string_view part) {
      if (!above.empty() && Excluded(above, true)) return false;
      above += above.empty() ? "" : "/";
      above += part;
      return true;
    });
    if (!kept) return {};
    auto info = root.StatAt(path);
    if (!info) return Gone(info.error()) ? Error() : info.error();
    if (Excluded(path, info->IsDir())) return {};
    return Visit(root, path, path, info->Kind());
  }

  std::vector<AbsoluteLink> Found() && { return std::move(found_); }

 private:
  // Changed since it was listed (removed, or a directory swapped for a link): nothing to look at.
  static bool Gone(const Error& err) {
    return HasErrno(err, ENOENT) || HasErrno(err, ENOTDIR) || HasErrno(err, ELOOP);
  }

  bool Excluded(const std::string& path, bool is_dir) const {
    return ExcludedByRsync(exclude_, path, is_dir);
  }

  // The entry `name` of `dir`, at `path` in the tree.
  Error Visit(File& dir, const std::string& name, const std::string& path, EntryKind kind) {
    if (kind == EntryKind::kDirectory) {
      auto sub = dir.OpenAt(name, kDirectoryFlags, 0);
      if (!sub) return Gone(sub.error()) ? Error() : sub.error();
      return Below(**sub, path);
    }
    if (kind != EntryKind::kSymlink || !seen_.insert(path).second) return {};
    auto target = dir.ReadlinkAt(name);
    if (!target) return Gone(target.error()) ? Error() : target.error();
    auto info = dir.StatAt(name);
    if (!info) return Gone(info.error()) ? Error() : info.error();
    switch (ReachOf(path, *target, destination_)) {
      case LinkReach::kWithinTree:
        break;
      case LinkReach::kIntoDestination:
        found_.push_back({path, *target, info->Sys().st_uid, info->Sys().st_gid, info->ModTime()});
        break;
      case LinkReach::kOutOfDestination:
        base::LogWarn("Skipping the symbolic link {} -> {}: it leads out of {}", base::Quote(path),
                      base::Quote(*target), destination_);
        break;
    }
    return {};
  }

  const base::ContextPtr& ctx_;
  const fscopy::Parameters& params_;
  const std::string destination_;
  const std::vector<std::string> exclude_;  // the patterns rsync is given
  std::set<std::string> seen_;              // requested paths may overlap
  std::vector<AbsoluteLink> found_;
};

// `target` made as the link `name` of `dir`, in place of a non-directory standing there.
Error MakeLink(const File& dir, const std::string& target, const std::string& name) {
  Error err = dir.SymlinkAt(target, name);
  if (!err || !HasErrno(err, EEXIST)) return err;
  if (Error removed = dir.RemoveAt(name)) return removed;
  return dir.SymlinkAt(target, name);
}

Error PutBack(const File& top, const AbsoluteLink& link,
              const std::optional<fscopy::UserGroupMapping>& mapping) {
  const std::string parent = base::DirName(link.path);
  std::unique_ptr<File> opened;
  const File* dir = &top;
  if (parent != ".") {
    auto sub = top.OpenAt(parent, kDirectoryFlags, 0);
    if (!sub) {
      if (!HasErrno(sub.error(), ENOENT)) return sub.error();
      base::LogWarn("Skipping the symbolic link {}: rsync made no directory {}",
                    base::Quote(link.path), base::Quote(parent));
      return {};
    }
    opened = std::move(*sub);
    dir = opened.get();
  }
  auto held = dir->Stat();
  if (!held) return held.error();
  const std::string name(LastName(link.path));
  if (Error err = MakeLink(*dir, link.target, name)) return err;
  uid_t uid = link.uid;
  gid_t gid = link.gid;
  if (mapping) {
    if (static_cast<int>(uid) == mapping->Uid[0]) uid = static_cast<uid_t>(mapping->Uid[1]);
    if (static_cast<int>(gid) == mapping->Gid[0]) gid = static_cast<gid_t>(mapping->Gid[1]);
  }
  if (::fchownat(dir->Fd(), name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return fscopy::PathError("lchown", link.path, fscopy::ErrnoError(errno));
  }
  const timespec link_times[2] = {{0, UTIME_OMIT}, link.mtime};
  if (::utimensat(dir->Fd(), name.c_str(), link_times, AT_SYMLINK_NOFOLLOW) != 0) {
    return fscopy::PathError("utimensat", link.path, fscopy::ErrnoError(errno));
  }
  // rsync set the directory's times from the backup before the link went in.
  const timespec dir_times[2] = {held->Sys().st_atim, held->Sys().st_mtim};
  if (::futimens(dir->Fd(), dir_times) != 0) {
    return fscopy::PathError("futimens", parent, fscopy::ErrnoError(errno));
  }
  return {};
}

}  // namespace

LinkReach ReachOf(std::string_view path, std::string_view target, std::string_view destination) {
  if (target.empty()) return LinkReach::kOutOfDestination;
  if (target.front() == '/') {
    // By its text alone: a ".." after a link of the destination would lead wherever that goes.
    if (!EachComponent(target, [](std::string_view part) { return part != ".."; })) {
      return LinkReach::kOutOfDestination;
    }
    const std::string at = base::CleanPath(target);
    const std::string top = base::CleanPath(destination);
    return top == "/" || at == top || at.starts_with(top + "/") ? LinkReach::kIntoDestination
                                                                : LinkReach::kOutOfDestination;
  }
  // rsync's count: the directories above the link, then each component of the target.
  long depth = std::count(path.begin(), path.end(), '/');
  const bool within = EachComponent(target, [&](std::string_view part) {
    depth += part == ".." ? -1 : 1;
    return depth >= 0;
  });
  return within ? LinkReach::kWithinTree : LinkReach::kOutOfDestination;
}

base::Result<std::vector<AbsoluteLink>> FindAbsoluteLinks(const base::ContextPtr& ctx,
                                                          const fscopy::Parameters& params) {
  auto root = File::Open(params.Source, O_RDONLY | O_DIRECTORY, 0);
  if (!root) return root.error();
  LinkFinder finder(ctx, params);
  if (params.Include.empty()) {
    if (Error err = finder.Below(**root, "")) return err;
  }
  for (const std::string& requested : params.Include) {
    std::string_view path = requested;
    while (path.starts_with('/')) path.remove_prefix(1);
    if (Error err = finder.Requested(**root, base::CleanPath(path))) return err;
  }
  return std::move(finder).Found();
}

Error PutBackAbsoluteLinks(const std::string& destination, const std::vector<AbsoluteLink>& links,
                           const std::optional<fscopy::UserGroupMapping>& mapping) {
  if (links.empty()) return {};
  auto top = File::Open(base::CleanPath(destination), kDirectoryFlags, 0);
  if (!top) return top.error();
  for (const AbsoluteLink& link : links) {
    if (Error err = PutBack(**top, link, mapping)) {
      return base::Wrap(err, "failed to restore the symbolic link " + base::Quote(link.path));
    }
  }
  return {};
}

}  // namespace agent::restoreenv::internal
