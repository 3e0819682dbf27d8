// The mail filter step of a restore: a tree copy of the chosen filters' files out of the mounted
// backup, as a mirror.

#include <algorithm>

#include "agents/base/log.h"
#include "agents/base/text_format.h"
#include "agents/cpanel/restore_steps.h"
#include "agents/restoreenv/file_recovery.h"

namespace agent::cpanel {

using base::Error;

// Mirrors the chosen mail filters' files from the backup's home directory into the host's. Filters
// are picked by email address, and FilterPaths turns each one into three paths relative to the
// home directory: the path without its extension, the path itself, and the path with .yaml in
// place of the extension. The step does nothing when filters were not asked for or the backup has
// none.
std::vector<std::string> FilterPaths(const Account& account, const std::vector<Filter>& filters) {
  std::vector<std::string> paths;
  for (const Filter& f : filters) {
    std::string rel = f.Path;
    if (rel.starts_with(account.HomeDir)) rel.erase(0, account.HomeDir.size());
    if (rel.starts_with("/")) rel.erase(0, 1);
    const auto slash = f.Path.rfind('/');
    const auto dot = f.Path.rfind('.');
    std::string ext;
    // A dot counts only in the last path part, so the one in etc/example.com/filter does not start
    // an extension.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
      ext = f.Path.substr(dot);
    }
    const std::string stem =
        !ext.empty() && rel.ends_with(ext) ? rel.substr(0, rel.size() - ext.size()) : rel;
    // For home /home/bob and path /home/bob/etc/filter.cache this adds etc/filter,
    // etc/filter.cache and etc/filter.yaml. Without an extension the first two are the same.
    paths.push_back(stem);
    paths.push_back(rel);
    paths.push_back(stem + ".yaml");
  }
  return paths;
}

Error RestoreSteps::RecoverFilters(const base::ContextPtr& ctx, const OptionalList& filters,
                                   const Account& backup, const Account& host,
                                   const OwnerMapping& mapping) {
  if (!filters || backup.Filters.empty()) return {};
  if (!BackupHasDir(backup.HomeDir)) {
    base::LogWarn("Filter recovery of account with no backed up home dir: {}", backup.Name);
    return {};
  }
  return events_.Wrap(kRestoreCategory, "restore_filters", kRestoreFiltersCode, [&]() -> Error {
    base::LogInfo("Filter recovery start");
    std::vector<Filter> chosen;
    for (const Filter& f : backup.Filters) {
      // An empty list selects every filter of the backup.
      if (filters->empty() ||
          std::find(filters->begin(), filters->end(), f.Email) != filters->end())
        chosen.push_back(f);
    }
    std::vector<std::string> include = FilterPaths(backup, chosen);
    base::LogDebug("filterPaths: {}", base::FormatList(include));
    const fscopy::Parameters params =
        fscopy::CreateParameters(backup.HomeDir, host.HomeDir, config_.MountPoint,
                                 std::move(include), {}, mapping, fscopy::Extras::kRemoved);
    if (Error err = restoreenv::RecoverFilesLocked(ctx, fs_, config_, params, record_)) return err;
    base::LogInfo("Filter recovery end");
    return {};
  });
}

}  // namespace agent::cpanel
