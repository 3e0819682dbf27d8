#pragma once
// The open-file limit of a private database server. The server inherits the agent's
// RLIMIT_NOFILE, so before a start the agent raises its own limit to what the host gives its
// database service (or what the backup's system grants its "mysql" user), clamped to the
// kernel's ceiling, and puts it back when the server's task ends. Nothing here stops a start:
// failures are logged and the server runs with the limit there is. Process-wide state: callers
// raise and revert from one task at a time.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"

namespace agent::dbserver {

inline constexpr char kFileLimitCeilingPath[] = "/proc/sys/fs/nr_open";
// Where a running systemd marks itself (what sd_booted asks): without it systemctl can say nothing.
inline constexpr char kServiceManagerMark[] = "/run/systemd/system";

// The host runs no service manager to ask (systemctl missing, or systemd not running): the
// server keeps the limit there is, which is no fault of the host's.
extern const base::Error kNoServiceManager;

// Puts back the limit found before a raise; never fails (a failure is logged).
using RevertFunc = std::function<void()>;

struct RaisedFileLimit {
  std::uint64_t limit = 0;  // what the server will get
  RevertFunc revert;        // does nothing when nothing was changed
};

// Fails only when the current limit cannot be read.
base::Result<RaisedFileLimit> IncreaseFileLimit(base::FileSystem& fs,
                                                const std::string& mount_point);
// The same with `wanted` looked up beforehand (WantedFileLimit for the same hard limit): the
// look-up starts processes (systemctl, su) that need not hold up the steps before a start.
base::Result<RaisedFileLimit> IncreaseFileLimit(base::FileSystem& fs,
                                                const base::Result<std::int64_t>& wanted);

// "--open-files-limit=N", and for small limits "--innodb-open-files=" (40 %) and
// "--table-open-cache=" (15 %), each at least 10 and left out from 2000 up. None for 0.
std::vector<std::string> FileLimitArgs(std::uint64_t limit);

// The service unit's LimitNOFILE, or, when that is "infinity" or exactly `hard`, the probes'.
base::Result<std::int64_t> WantedFileLimit(const std::string& mount_point, std::uint64_t hard);

// The same for the agent's current hard limit; fails also when that cannot be read.
base::Result<std::int64_t> WantedFileLimit(const std::string& mount_point);

// LimitNOFILE of the host's MySQL/MariaDB unit; "infinity" gives `fallback`. kNoServiceManager
// when systemctl is not on the search path, or fails where no systemd runs.
base::Result<std::int64_t> FindDatabaseServiceLimitNOFILE(std::int64_t fallback);

// "ulimit -Hn" of the backup's "mysql" user through su, runuser, then sudo, chrooted.
base::Result<std::int64_t> GetPredefinedFileLimit(const std::string& mount_point);

base::Result<std::uint64_t> ReadFileLimitCeiling(base::FileSystem& fs);

}  // namespace agent::dbserver
