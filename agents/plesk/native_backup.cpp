/*
 * Builds the command lines for Plesk's backup and restore tools and runs them. Backups go through
 * one shared runner, which executes the tool chrooted into a mounted tree and afterwards clears
 * leftover Plesk processes there. Restores and the statistics run start the tool directly, without
 * a chroot. The argument builders are separate functions without side effects, so a command line
 * can be checked without starting anything. Restoring a domain ends with a statistics run for the
 * restored sites.
 */
#include "agents/plesk/native_backup.h"

#include <fmt/format.h>

#include "agents/base/log.h"
#include "agents/base/path.h"
#include "agents/base/scope_exit.h"
#include "agents/core/files/file_helpers.h"
#include "agents/exec/backend.h"
#include "agents/exec/limited_buffer.h"
#include "agents/exec/run.h"
#include "agents/plesk/panel_tools.h"

namespace agent::plesk {
namespace {

using base::Error;

constexpr mode_t kOutputDirMode = 0751;

std::string JoinNames(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ","));
}

// The match is exact, and any other type is handled as a plain client by both the backup and the
// restore arguments.
bool IsReseller(const Customer& customer) { return customer.Type == "reseller"; }

// One run of the backup tool inside the backup. `name` is the operation's name in its log lines,
// `failed` the head of its failure text; `split_stderr` captures standard error too and reports
// it on failure instead of the output.
Error RunBackupTool(base::FileSystem& fs, const std::string& mount_point,
                    const std::string& archive, std::vector<std::string> args, pid_t spared,
                    const char* name, const char* failed, bool split_stderr) {
  // Declared before anything else so that it covers every return below, including a failed
  // directory creation, and runs after the command object is gone. A failure of the sweep is only
  // logged and does not change the backup's result.
  base::ScopeExit sweep([&] {
    if (Error err = KillDanglingPleskProcesses(fs, mount_point,
                                               base::JoinPath({mount_point, "dev"}), spared)) {
      base::LogWarn("{}", err.Message());
    }
  });
  // `archive` is a path as the chrooted tool sees it, so the directory is created under the mount
  // point. With mount point /mnt/s and archive /var/b/x.tar that is /mnt/s/var/b, while the tool
  // is still given /var/b/x.tar.
  auto created = core::CreateIfMissing(fs, base::JoinPath({mount_point, base::DirName(archive)}),
                                       kOutputDirMode);
  if (!created) return created.error();
  auto cmd = exec::Command(kPleskTool, std::move(args));
  cmd->sys_proc_attr.chroot = mount_point;
  exec::LimitedBuffer out;
  exec::LimitedBuffer err_out;
  cmd->stdout_to = &out;
  if (split_stderr) cmd->stderr_to = &err_out;
  base::LogInfo("{} command: {}", name, cmd->String());
  if (Error err = cmd->Run()) {
    // With `split_stderr` the failure text quotes standard error alone; without it, only standard
    // output.
    const std::string captured = split_stderr ? err_out.String() : out.String();
    return base::WrapWithText(
        err, fmt::format("{} failed with {} and output {}", failed, err.Message(), captured));
  }
  exec::LogCommandOutput(out, base::LogLevel::kDebug, std::string(name) + " output:");
  if (split_stderr) {
    // What the tool wrote to standard error during a successful run is raised to a warning, while
    // its normal output stays at debug level.
    exec::LogCommandOutput(err_out, base::LogLevel::kWarning, std::string(name) + " stderr:");
  }
  return {};
}

}  // namespace

// A customer with id 12 and type "reseller" gives `bin pleskbackup --resellers-id 12 --output-file
// <archive>`; other types use --clients-id.
std::vector<std::string> BackupCustomerArgs(const Customer& customer, const std::string& archive) {
  return {"bin",
          "pleskbackup",
          IsReseller(customer) ? "--resellers-id" : "--clients-id",
          std::to_string(customer.Id),
          "--output-file",
          archive};
}

std::vector<std::string> BackupWebspacesArgs(const std::string& archive,
                                             const std::vector<std::string>& names) {
  std::vector<std::string> args = {"bin", "pleskbackup", "--domains-name"};
  // Each name becomes an argument of its own, so a.test and b.test give `--domains-name a.test
  // b.test --only-hosting`, unlike the comma-joined lists used for sites.
  args.insert(args.end(), names.begin(), names.end());
  args.insert(args.end(), {"--only-hosting", "--output-file", archive});
  return args;
}

std::vector<std::string> BackupDomainsArgs(const std::string& archive,
                                           const std::string& webspace) {
  return {"bin",           "pleskbackup", "--domains-name", webspace, "--only-hosting",
          "--output-file", archive};
}

std::vector<std::string> RestoreCustomerArgs(const Customer& customer, const std::string& archive) {
  return {"bin",   "pleskrestore", "--restore",
          archive, "-level",       IsReseller(customer) ? "resellers" : "clients"};
}

std::vector<std::string> RestoreWebspacesArgs(const std::string& archive) {
  return {"bin", "pleskrestore", "--restore", archive, "-level", "domains"};
}

// The sites travel in a single argument: a.test and b.test become `list:a.test,b.test`.
std::vector<std::string> RestoreDomainArgs(const std::string& archive, const std::string& webspace,
                                           const std::vector<std::string>& sites) {
  return {"bin",          "pleskrestore", "--restore",   archive,
          "-domain_name", webspace,       "-only-sites", "list:" + JoinNames(sites)};
}

std::vector<std::string> RecalculateStatisticsArgs(const std::vector<std::string>& sites) {
  return {"sbin", "statistics", "--calculate-list", "--domain-names=" + JoinNames(sites)};
}

// The one backup that captures standard error separately; the other two pass false and report
// standard output on failure.
Error BackupCustomer(base::FileSystem& fs, const std::string& mount_point, const Customer& customer,
                     const std::string& archive, pid_t spared) {
  return RunBackupTool(fs, mount_point, archive, BackupCustomerArgs(customer, archive), spared,
                       "backupCustomer", "backupCustomer", true);
}

Error BackupWebspaces(base::FileSystem& fs, const std::string& mount_point,
                      const std::string& archive, const std::vector<std::string>& names,
                      pid_t spared) {
  return RunBackupTool(fs, mount_point, archive, BackupWebspacesArgs(archive, names), spared,
                       "backupWebspaces", "backupWebspace", false);
}

Error BackupDomains(base::FileSystem& fs, const std::string& mount_point,
                    const std::string& archive, const std::string& webspace, pid_t spared) {
  return RunBackupTool(fs, mount_point, archive, BackupDomainsArgs(archive, webspace), spared,
                       "backupDomains", "backupDomains", false);
}

// The customer's type picks the restore level, so it must be the same as when the archive was
// made.
Error RestoreCustomer(const Customer& customer, const std::string& archive) {
  auto output = exec::RunCommand(kPleskTool, RestoreCustomerArgs(customer, archive));
  if (!output) return output.error();
  base::LogDebug("restoreCustomer output: {}", *output);
  return {};
}

Error RestoreWebspaces(const std::string& archive) {
  auto cmd = exec::Command(kPleskTool, RestoreWebspacesArgs(archive));
  base::LogInfo("restore webspaces command: {}", cmd->String());
  std::string output;
  if (Error err = cmd->CombinedOutput(output)) {
    // The tool's combined output goes into the error itself, since it is not logged anywhere else
    // here.
    return base::WrapWithText(
        err, "restoreWebspaces failed with " + err.Message() + " and output " + output);
  }
  return {};
}

Error RestoreDomain(const std::string& archive, const std::string& webspace,
                    const std::vector<std::string>& sites) {
  auto cmd = exec::Command(kPleskTool, RestoreDomainArgs(archive, webspace, sites));
  base::LogInfo("restore domain command: {}", cmd->String());
  std::string output;
  if (Error err = cmd->CombinedOutput(output)) {
    // Here the output goes only to the debug log, and the error is returned without it.
    base::LogDebug("restoreDomain output: {}", output);
    return err;
  }
  // Reached only after a successful restore. An error from this step becomes the result of
  // RestoreDomain, even though the sites are already restored.
  return RecalculateStatistics(sites);
}

Error RecalculateStatistics(const std::vector<std::string>& sites) {
  // With no sites the tool is not started and the call succeeds, so RestoreDomain can pass its
  // list on unchecked.
  if (sites.empty()) return {};
  auto output = exec::RunCommand(kPleskTool, RecalculateStatisticsArgs(sites));
  if (!output) return output.error();
  base::LogDebug("recalculateStatistics output: {}", *output);
  return {};
}

}  // namespace agent::plesk
