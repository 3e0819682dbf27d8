#pragma once
// What a restore can judge before its first change on the host, checked in one step: each panel
// gathers from its request and the backup's metadata the backup databases the run will read and
// the paths it was asked to copy, and a run that would stop half-way on one of them is refused
// whole, before the panel's tools, the copies or the database server have touched anything. Pure
// but for the look-ups below the mount point; main thread.

#include <functional>
#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"

namespace agent::restoreenv {

struct PreflightChecks {
  // The backup databases the run reads, by their names in the backup.
  std::vector<std::string> databases;
  // Paths asked for below `home` in the backup (absolute paths when `home` is "").
  struct Files {
    std::string home;
    std::vector<std::string> paths;
  };
  std::vector<Files> files;
};

// The name a database's files take on disk, or why it has none: the database phases' own
// encoding, handed in by the panel (this folder lies below them).
using DatabaseFileName = std::function<base::Result<std::string>(const std::string& name)>;

// The first failure, with the words the later step would have used: a database without a file
// name (in the order given), then a requested path the backup lacks or that goes through a link
// in it (ValidateFiles; the lists here are copies, the request is left as it is).
base::Error CheckBeforeFirstChange(base::FileSystem& fs, const std::string& mount_point,
                                   const PreflightChecks& checks,
                                   const DatabaseFileName& file_name);

}  // namespace agent::restoreenv
