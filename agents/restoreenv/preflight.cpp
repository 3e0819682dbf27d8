/*
 * Tries the name of every requested database, then the files of each home, and returns at the
 * first error without changing the backup or the host.
 */
#include "agents/restoreenv/preflight.h"

#include "agents/base/path.h"
#include "agents/base/text_format.h"
#include "agents/restoreenv/file_recovery.h"

namespace agent::restoreenv {

base::Error CheckBeforeFirstChange(base::FileSystem& fs, const std::string& mount_point,
                                   const PreflightChecks& checks,
                                   const DatabaseFileName& file_name) {
  for (const std::string& name : checks.databases) {
    if (auto encoded = file_name(name); !encoded) return encoded.error();
  }
  for (const PreflightChecks::Files& files : checks.files) {
    // An empty list passes even when its home is not in the backup.
    if (files.paths.empty()) continue;
    // ValidateFiles works on this copy, so the error shows the paths as requested.
    std::vector<std::string> paths = files.paths;
    if (base::Error err = ValidateFiles(fs, paths, mount_point, files.home)) {
      return base::Wrap(err, "files " + base::FormatList(files.paths) + " below " +
                                 base::Quote(base::JoinPath({mount_point, files.home})));
    }
  }
  return {};
}

}  // namespace agent::restoreenv
