// Entry selection and directory comparison: what happens to each name of a directory pair.

#include <fcntl.h>

#include <algorithm>
#include <string_view>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/text_format.h"
#include "agents/fscopy/internal/sync_run.h"
#include "agents/fscopy/sync.h"

namespace agent::fscopy::internal {

using base::Error;
using base::Result;

namespace {

constexpr long kNanosPerMilli = 1000000;

// Named pipes, sockets, block devices and irregular entries are never created, and never
// removed for their own sake; one standing where the source has an entry of another kind is
// replaced like any entry of the wrong kind.
bool LeftAlone(EntryKind kind) {
  return kind == EntryKind::kNamedPipe || kind == EntryKind::kSocket ||
         kind == EntryKind::kBlockDevice || kind == EntryKind::kIrregular;
}

std::string_view KindName(EntryKind kind) {
  switch (kind) {
    case EntryKind::kNamedPipe:
      return "named pipe";
    case EntryKind::kSocket:
      return "socket";
    case EntryKind::kBlockDevice:
      return "block device";
    case EntryKind::kCharDevice:
      return "character device";
    default:
      return "irregular file";
  }
}

// Milliseconds since 1970, the half rounding towards the future.
long long RoundedMillis(timespec t) {
  return static_cast<long long>(t.tv_sec) * 1000 +
         (t.tv_nsec + kNanosPerMilli / 2) / kNanosPerMilli;
}

bool ByName(const DirEntry& a, const DirEntry& b) { return a.Name() < b.Name(); }

// A copy a killed run left unfinished beside its place, known by its name.
bool LeftoverCopy(const DirEntry& entry) {
  return entry.Kind() == EntryKind::kRegular && entry.Name().starts_with(kTempFilePrefix);
}

}  // namespace

bool SameModTimeMillis(timespec a, timespec b) { return RoundedMillis(a) == RoundedMillis(b); }

const PathNode* SyncRun::CanProcess(const CheckJob& job, const std::string& name) const {
  const std::string rel = base::JoinPath({job.current_path, name});
  if (exclude_set_.contains(rel)) {
    base::LogInfo("Skipping {} due to exclusion", rel);
    return nullptr;
  }
  const PathNode* node = includes_.GetInclude(job.include, name);
  if (node == nullptr) base::LogInfo("Skipping {} due to not being included", rel);
  return node;
}

bool SyncRun::Equal(const DirEntry& a, const DirEntry& b) {
  if (&a == &b) return true;
  if (a.Name() != b.Name() || a.Kind() != b.Kind()) return false;
  if (a.Kind() != EntryKind::kRegular && a.Kind() != EntryKind::kCharDevice) return true;
  auto src = a.Info();
  if (!src) {
    base::LogWarn("Failed to get source file info for {}: {}", base::Quote(a.Name()),
                  src.error().Message());
    return false;
  }
  auto dst = b.Info();
  if (!dst) {
    base::LogWarn("Failed to get destination file info for {}: {}", base::Quote(b.Name()),
                  dst.error().Message());
    return false;
  }
  return src->Size() == dst->Size() && SameModTimeMillis(src->ModTime(), dst->ModTime());
}

Result<std::vector<DirAction>> SyncRun::CompareDirectories(const CheckJob& job) {
  std::vector<DirEntry> src_entries;
  {
    // The listing is read through the source root's descriptor rather than by full path;
    // the directory itself was checked to be one (not a link) by the caller.
    auto dir = src_fd_->OpenAt(job.current_path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (!dir) return base::Wrap(dir.error(), "failed to read the source");
    std::vector<DirEntry> listed;
    if (Error err = (*dir)->ReadDir(-1, listed))
      return base::Wrap(err, "failed to read the source");
    src_entries.reserve(listed.size());
    for (const DirEntry& e : listed) src_entries.push_back(SourceEntry(job.current_path, e));
  }
  std::sort(src_entries.begin(), src_entries.end(), ByName);

  if (!job.fd) return base::NewError("file descriptor of the destination is invalid");
  std::vector<DirEntry> dst_entries;
  if (Error err = job.fd->ReadDir(-1, dst_entries)) {
    return base::Wrap(err, "failed to read the destination");
  }
  std::sort(dst_entries.begin(), dst_entries.end(), ByName);

  std::vector<DirAction> actions;
  // A source entry that cannot be copied is never passed over in silence.
  auto skip = [&](const DirEntry& s) {
    base::LogWarn("Skipping {}: a {} cannot be copied",
                  base::JoinPath({job.current_path, s.Name()}), KindName(s.Kind()));
    stats_.SkippedEntry();
  };
  const auto not_copied = [&](const DirEntry& s) {
    return LeftAlone(s.Kind()) || (s.Kind() == EntryKind::kCharDevice && !copy_devices_);
  };
  auto source_only = [&](const DirEntry& s, DirAction& action) {
    const PathNode* node = CanProcess(job, s.Name());
    if (node == nullptr) return;
    if (not_copied(s)) {
      skip(s);
      return;
    }
    action.add = s;
    if (s.IsDir()) {
      action.traverse = s;
      action.include = node;
    }
  };
  auto destination_only = [&](const DirEntry& d, DirAction& action) {
    if (LeftoverCopy(d)) {
      action.remove = d;
      action.leftover_copy = true;
    } else if (CanProcess(job, d.Name()) != nullptr && !merge_ && !LeftAlone(d.Kind())) {
      action.remove = d;
    }
  };

  std::size_t si = 0;
  std::size_t di = 0;
  while (si < src_entries.size() || di < dst_entries.size()) {
    DirAction action;
    if (si < src_entries.size() && di < dst_entries.size()) {
      const DirEntry& s = src_entries[si];
      const DirEntry& d = dst_entries[di];
      if (Equal(s, d)) {
        if (const PathNode* node = CanProcess(job, s.Name())) {
          if (s.Kind() == EntryKind::kSymlink) {
            // Equal links are re-created: equality does not look at link targets.
            action.remove = d;
            action.add = s;
          } else if (s.IsDir()) {
            action.traverse = s;
            action.include = node;
          }
        }
        ++si;
        ++di;
      } else if (s.Name() < d.Name()) {
        source_only(s, action);
        ++si;
      } else if (d.Name() < s.Name()) {
        destination_only(d, action);
        ++di;
      } else {
        if (const PathNode* node = CanProcess(job, s.Name())) {
          if (not_copied(s)) {
            skip(s);
          } else {
            action.add = s;
            action.remove = d;
          }
          if (s.IsDir()) {
            action.traverse = s;
            action.include = node;
          }
        }
        ++si;
        ++di;
      }
    } else if (si < src_entries.size()) {
      source_only(src_entries[si], action);
      ++si;
    } else {
      destination_only(dst_entries[di], action);
      ++di;
    }
    if (action.add || action.traverse || action.remove) actions.push_back(std::move(action));
  }
  return actions;
}

DirEntry SyncRun::SourceEntry(const std::string& dir_path, const DirEntry& listed) const {
  return DirEntry(listed.Name(), listed.Kind(), src_fd_.get(),
                  base::JoinPath({dir_path, listed.Name()}));
}

}  // namespace agent::fscopy::internal
