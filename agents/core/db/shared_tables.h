#pragma once
// Tables of the agent core shared by the database steps: version constraints, the data-file
// extensions of each storage engine, the process-state pattern of /proc/<pid>/status and the
// open-file limit operations. Built on first use and only read afterwards (thread-safe), except
// the file-limit operations, which tests replace before any command runs.

#include <sys/resource.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/result.h"
#include "agents/core/config/version.h"

namespace agent::core {

// ">=10.4.1": MariaDB with BACKUP STAGE.
const VersionConstraints& BackupStageVersions();
// ">=10.4".
const VersionConstraints& MariaDb104Versions();
// ">=10.5": MariaDB whose client program is "mariadb".
const VersionConstraints& ClientProgramVersions();
// ">=10.11": MariaDB whose dump program writes the history of system-versioned tables and whose
// server loads it as it was (system_versioning_insert_history).
const VersionConstraints& HistoryDumpVersions();
// ">=11.0.1": MariaDB whose dump program is "mariadb-dump".
const VersionConstraints& DumpProgramVersions();

// Storage engine name to the extensions of its data files, in a fixed order.
const std::map<std::string, std::vector<std::string>>& StorageEngineExtensions();

// The first match of the process-state pattern "State:\s+([DISRTZ])" in the text of
// /proc/<pid>/status: the state letter, or nullopt.
std::optional<char> MatchProcessState(std::string_view status);

// The own process's RLIMIT_NOFILE.
struct FileLimit {
  rlim_t soft = 0;
  rlim_t hard = 0;
};
// Replaceable by tests; the defaults call getrlimit and setrlimit (both limits).
extern std::function<base::Result<FileLimit>()> GetFileLimit;
extern std::function<base::Error(const FileLimit&)> SetFileLimit;

}  // namespace agent::core
