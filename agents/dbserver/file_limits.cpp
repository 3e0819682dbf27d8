/*
 * Works out how many open files a database server should get, raises the process's own limit to
 * that and hands back a function that undoes the raise. The wanted number comes from systemctl, or
 * from a chrooted `ulimit -Hn` when the unit names no number of its own, and is cut to the
 * kernel's ceiling before it is set. Once the current limit has been read, lookup and set failures
 * end in a log entry and a result with the limit in force, so callers must use the returned
 * number, not the wanted one. FileLimitArgs turns such a number into server options.
 */
#include "agents/dbserver/file_limits.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "agents/base/duration.h"
#include "agents/base/log.h"
#include "agents/base/strconv.h"
#include "agents/base/strings.h"
#include "agents/base/text_format.h"
#include "agents/core/db/shared_tables.h"
#include "agents/exec/backend.h"
#include "agents/exec/limited_buffer.h"
#include "agents/exec/run.h"

namespace agent::dbserver {

using base::Error;
using base::Result;

namespace {

// Both bounds apply to the computed share, not to the limit: the InnoDB option is passed for
// limits below 5000 (4999 gives 1999) and the table cache option for limits below 13334 (13333
// gives 1999).
constexpr std::uint64_t kSmallLimitArgCap = 2000;
constexpr std::uint64_t kSmallLimitArgFloor = 10;

struct Probe {
  const char* program;
  std::vector<std::string> args;
};

// Tried from top to bottom until one exits with success. `ulimit` is a shell builtin, so each
// entry goes through bash, and "ulimit -Hn" stays one argument because `-c` takes the whole
// command as a single string.
const Probe kProbes[] = {
    {"su", {"-s", "/bin/bash", "mysql", "-c", "ulimit -Hn"}},
    {"runuser", {"-s", "/bin/bash", "mysql", "-c", "ulimit -Hn"}},
    {"sudo", {"-u", "mysql", "/bin/bash", "-c", "ulimit -Hn"}},
};

RevertFunc NoRevert() {
  return [] {};
}

// Captures the limit by value, so the function still works after IncreaseFileLimit has returned.
// It restores soft and hard together.
RevertFunc RevertTo(core::FileLimit original) {
  return [original] {
    if (Error err = core::SetFileLimit(original)) {
      base::LogWarn("failed to revert rlimit: {}", err.Message());
    } else {
      base::LogDebug("Reverted rlimit to original value");
    }
  };
}

}  // namespace

std::vector<std::string> FileLimitArgs(std::uint64_t limit) {
  if (limit == 0) return {};
  std::vector<std::string> args = {fmt::format("--open-files-limit={}", limit)};
  // Multiplying before dividing keeps the precision: 1024 gives 40960 / 100 = 409, where dividing
  // first would give 400.
  const std::uint64_t innodb = limit * 40 / 100;
  if (innodb < kSmallLimitArgCap) {
    args.push_back(fmt::format("--innodb-open-files={}", std::max(innodb, kSmallLimitArgFloor)));
  }
  const std::uint64_t tables = limit * 15 / 100;
  if (tables < kSmallLimitArgCap) {
    args.push_back(fmt::format("--table-open-cache={}", std::max(tables, kSmallLimitArgFloor)));
  }
  return args;
}

const Error kNoServiceManager = base::NewError("no service manager found");

Result<std::int64_t> FindDatabaseServiceLimitNOFILE(std::int64_t fallback) {
  if (!exec::LookPath("systemctl")) return kNoServiceManager;
  auto units =
      exec::RunCommand("systemctl", {"list-units", "--type=service", "--no-legend", "mysql.service",
                                     "mysqld.service", "mariadb.service"});
  if (!units) {
    // Asked only once systemctl has failed, so that a scripted one answers wherever it runs.
    struct stat mark {};
    // A mark that is missing or is no directory turns the failure into the sentinel that
    // IncreaseFileLimit recognises; systemctl's own message then reaches only the debug log.
    if (::stat(kServiceManagerMark, &mark) != 0 || !S_ISDIR(mark.st_mode)) {
      base::LogDebug("{}", units.error().Message());
      return kNoServiceManager;
    }
    return units.error();
  }
  const std::string_view trimmed = base::TrimSpace(*units);
  const auto fields = base::Fields(trimmed);
  // With no matching unit the output is empty and ends here as an error. With several units, the
  // first word of the output names the one that is asked.
  if (fields.size() < 2) {
    return base::NewError(fmt::format("failed to parse systemctl output: {}", trimmed));
  }
  auto shown = exec::RunCommand("systemctl", {"show", std::string(fields[0]), "-p", "LimitNOFILE"});
  if (!shown) return shown.error();
  const std::string_view line = base::TrimSpace(*shown);
  const std::size_t eq = line.find('=');
  // Exactly one '=' is accepted: "LimitNOFILE=65535" yields 65535, while a line with none or two
  // is refused.
  if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) {
    return base::NewError("failed to parse LimitNOFILE value");
  }
  const std::string_view value = line.substr(eq + 1);
  if (value == "infinity") return fallback;
  return base::ParseInt(value, 10, 64);
}

Result<std::int64_t> GetPredefinedFileLimit(const std::string& mount_point) {
  std::vector<Error> failures;
  for (const Probe& probe : kProbes) {
    auto cmd = exec::Command(probe.program, probe.args);
    // The probe program, bash and the "mysql" account are thereby looked up under the mount point,
    // not on the host.
    cmd->sys_proc_attr.chroot = mount_point;
    exec::LimitedBuffer out;
    exec::LimitedBuffer err_out;
    cmd->stdout_to = &out;
    cmd->stderr_to = &err_out;
    base::LogDebug("Running ulimit probe command: {}", cmd->String());
    if (Error err = cmd->Run()) {
      failures.push_back(exec::FormatCommandError(*cmd, err, err_out.Bytes(), "ulimit failed"));
      continue;
    }
    base::LogDebug("{}", out.String());
    // The first probe that exits with success settles the result, even if its output is no number:
    // "unlimited" returns a parse error and later probes are not tried.
    return base::ParseInt(base::TrimSpace(out.Bytes()), 10, 64);
  }
  const Error joined = base::Join(std::move(failures));
  return base::WrapWithText(joined, "all ulimit probes failed: " + joined.Message());
}

Result<std::int64_t> WantedFileLimit(const std::string& mount_point, std::uint64_t hard) {
  const auto fallback = static_cast<std::int64_t>(hard);
  auto from_unit = FindDatabaseServiceLimitNOFILE(fallback);
  if (!from_unit) return from_unit.error();
  std::int64_t value = *from_unit;
  // The fallback doubles as a marker: with a hard limit of 4096, both "infinity" and "4096" in the
  // unit arrive here as 4096 and lead to the probes.
  if (value == fallback) {
    auto probed = GetPredefinedFileLimit(mount_point);
    if (!probed) return probed.error();
    value = *probed;
  }
  // IncreaseFileLimit casts the value to unsigned, where -1 would become the largest possible
  // limit, so zero and negatives stop here.
  if (value <= 0) return base::NewError(fmt::format("unusable file limit value {}", value));
  return value;
}

Result<std::uint64_t> ReadFileLimitCeiling(base::FileSystem& fs) {
  auto text = base::ReadFile(fs, kFileLimitCeilingPath);
  if (!text) return text.error();
  const std::string_view digits = base::TrimSpace(*text);
  std::uint64_t value = 0;
  // from_chars stops at the first non-digit and still reports success, so "123abc" is caught only
  // by comparing the end pointer. The trimming matters for the same reason: a trailing newline
  // would count as leftover text.
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ptr != digits.data() + digits.size() || ec != std::errc()) {
    return base::NewError(
        fmt::format("strconv.ParseUint: parsing {}: invalid syntax", base::Quote(digits)));
  }
  return value;
}

Result<std::int64_t> WantedFileLimit(const std::string& mount_point) {
  auto current = core::GetFileLimit();
  if (!current) return current.error();
  return WantedFileLimit(mount_point, current->hard);
}

Result<RaisedFileLimit> IncreaseFileLimit(base::FileSystem& fs, const std::string& mount_point) {
  // A failed lookup is passed on inside the Result instead of being returned, so the overload can
  // log it and keep the current limit.
  return IncreaseFileLimit(fs, WantedFileLimit(mount_point));
}

Result<RaisedFileLimit> IncreaseFileLimit(base::FileSystem& fs,
                                          const Result<std::int64_t>& wanted) {
  auto current = core::GetFileLimit();
  if (!current) return current.error();
  const core::FileLimit original = *current;
  const std::uint64_t cur = original.soft;
  const std::uint64_t max = original.hard;
  base::LogDebug("Current file limit - Cur: {}, Max: {}", cur, max);

  // Must come before the general failure branch, which would report a host without systemd as a
  // warning.
  if (!wanted && base::Is(wanted.error(), kNoServiceManager)) {
    base::LogInfo(
        "no service manager found (systemd is not running), so the private database server keeps "
        "the default file limit of {} file handles",
        cur);
    return RaisedFileLimit{cur, NoRevert()};
  }
  if (!wanted) {
    base::LogWarn(
        "failed to determine the wanted file limit, mysqld will run with {} file "
        "handles: {}",
        cur, wanted.error().Message());
    return RaisedFileLimit{cur, NoRevert()};
  }
  auto want = static_cast<std::uint64_t>(*wanted);
  // Linux refuses a hard limit above this ceiling even to a privileged process. Clamping first
  // saves the raise: 2000000 wanted under a ceiling of 1048576 becomes 1048576.
  auto ceiling = ReadFileLimitCeiling(fs);
  if (!ceiling) {
    base::LogWarn("failed to read {}, the wanted file limit {} is used unclamped: {}",
                  kFileLimitCeilingPath, want, ceiling.error().Message());
  } else if (want > *ceiling) {
    base::LogWarn("the wanted file limit {} exceeds the {} ceiling, clamping it to {}", want,
                  kFileLimitCeilingPath, *ceiling);
    want = *ceiling;
  }
  // Compared after the clamp. A soft limit that is already higher is left alone, never lowered.
  if (cur >= want) {
    base::LogDebug("The current file limit {} already covers the wanted {}", cur, want);
    return RaisedFileLimit{cur, NoRevert()};
  }
  // The hard limit only ever goes up here: with a hard limit of 4096, a wanted 3000 sets {3000,
  // 4096} and a wanted 65535 sets {65535, 65535}.
  Error err = core::SetFileLimit({want, std::max(max, want)});
  if (!err) {
    base::LogDebug("Raised the file limit to {}", want);
    return RaisedFileLimit{want, RevertTo(original)};
  }
  base::LogWarn("failed to raise the file limit to {} (hard limit {}): {}", want, max,
                err.Message());
  // Raising the soft limit up to the existing hard limit needs no privilege, so this can succeed
  // where the first call was refused: from {1024, 4096} with 65535 wanted, the server still gets
  // 4096.
  if (cur < max) {
    if (Error soft_err = core::SetFileLimit({max, max})) {
      base::LogWarn("failed to raise the soft file limit to the hard limit {}: {}", max,
                    soft_err.Message());
    } else {
      base::LogWarn("Raised the soft file limit to the hard limit {} instead of the wanted {}", max,
                    want);
      return RaisedFileLimit{max, RevertTo(original)};
    }
  }
  base::LogWarn("mysqld will run with the unchanged file limit of {} file handles", cur);
  return RaisedFileLimit{cur, NoRevert()};
}

}  // namespace agent::dbserver
