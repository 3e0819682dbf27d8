#include "plugin/addon/hosting_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <utility>

#include "plugin/addon/agent_failure.h"
#include "plugin/addon/command_runner.h"
#include "plugin/file/local/os_path.h"
#include "plugin/file/local/posix_dir.h"
#include "plugin/file/operations/create_directory.h"
#include "plugin/file/scratch/temp_file.h"
#include "plugin/foundation/errors/error.h"
#include "plugin/foundation/errors/log_text.h"
#include "plugin/foundation/errors/message_catalog.h"
#include "plugin/foundation/errors/message_ids.h"
#include "plugin/foundation/errors/trace.h"
#include "plugin/foundation/errors/utf8.h"
#include "plugin/foundation/system/module_path.h"
#include "plugin/foundation/text/string_utils.h"
#include "plugin/items/item_writer.h"

namespace TarvoBackup {
namespace {

constexpr uint64_t kSiteConstant = 0x6C2F91D84B07E3A5;
constexpr uint32_t kPathNotIdentifiedErrorCode = 0x15d0134;
constexpr uint32_t kWorkDirectoryMode = 0700;
constexpr uint32_t kAgentMode = 0750;

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The binary freeze's steps report as the host's freeze call does.
#define FREEZE_SITE TARVO_ERROR_SITE_AT(kSiteConstant, "FillApplicationProperties", __LINE__)

bool IsShellSafe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '/' || c == '+' || c == '-';
}

void LogLine(int level, const std::string& text) { LogText(nullptr, level, "%s", text.c_str()); }

}  // namespace

std::string QuoteForShell(const std::string& text) {
  bool safe = !text.empty();
  for (char c : text) safe = safe && IsShellSafe(c);
  if (safe) return text;
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

SornHostingSnapshotAddon::SornHostingSnapshotAddon(AppBackup::SnapshotServices services,
                                                   HostingEnvironment environment)
    : SornSnapshotAddon(std::move(services)),
      environment_(std::move(environment)),
      metadata_path_(environment_.metadata_path) {}

std::string SornHostingSnapshotAddon::GetFullPath(const std::u16string& name) const {
  std::string path = environment_.module_path ? environment_.module_path() : GetModulePath();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    throw InitErrorWithMessage(TARVO_ERROR_SITE(kSiteConstant), kPathNotIdentifiedErrorCode,
                               GetMessageText(kMsgFilePathNotIdentified));
  }
  path.resize(slash + 1);
  return path + ConvertToUtf8(name);
}

bool SornHostingSnapshotAddon::IsHostServiceProcess() const {
  const std::u16string executable =
      environment_.executable_path ? environment_.executable_path() : GetExecutablePath();
  if (!EndsWith(executable, u"vantor-bin") && !EndsWith(executable, u"qmd")) return false;
  if (!Exists(environment_.openvz_info)) return true;
  return Exists(environment_.openvz_stats);
}

bool SornHostingSnapshotAddon::IsLegacyMode() const {
  const std::u16string legacy = GetEnvVar(u"TARVO_LEGACY_SORN_BACKUP");
  return IsHostServiceProcess() && GetAgentName() == kCpanelAgentName && !legacy.empty();
}

bool SornHostingSnapshotAddon::IsDebug() const {
  return Exists(GetFullPath(u"debug.txt")) || !GetEnvVar(u"TARVO_HOSTLER_DEBUG").empty();
}

std::string SornHostingSnapshotAddon::WorkFile(const char* name) const {
  return ConvertToUtf8(environment_.work_directory) + "/" + name;
}

std::string SornHostingSnapshotAddon::AgentCommand(const std::string& operation,
                                                   const std::string& log) const {
  std::string command = QuoteForShell(GetFullPath(GetAgentName()));
  command += " ";
  command += operation;
  command += " --log-output ";
  command += QuoteForShell(log);
  command += " --event-log-path ";
  command += QuoteForShell(WorkFile(kEventLogName));
  if (IsDebug()) command += " -v";
  return command + " 2>&1";
}

Common::Error SornHostingSnapshotAddon::RunAgent(const std::string& operation, const char* log_name,
                                                 std::string& output) const {
  const std::string log = WorkFile(log_name);
  // The log is appended to: only what this run adds can hold its fatal record.
  const uint64_t log_start = AppBackup::Tarvo::AgentLogEnd(log);
  const Common::Error error = AppBackup::Tarvo::CreateProcessWaitCollectOutProcessError(
      AgentCommand(operation, log), output);
  if (!error.HasError()) return error;
  return AppBackup::Tarvo::AddAgentCause(error, output, log, log_start);
}

std::u16string AgentMetadataPath(const std::string& output, const std::u16string& fallback) {
  constexpr std::string_view kLine = kAgentMetadataLine;
  std::u16string path = fallback;
  for (size_t at = 0; at < output.size();) {
    size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string_view line(output.data() + at, end - at);
    // The agent's settings may move the archive; a line that names no absolute path is not its.
    if (line.starts_with(kLine) && line.size() > kLine.size() && line[kLine.size()] == '/') {
      path = Utf8ToUtf16String(std::string(line.substr(kLine.size())).c_str());
    }
    at = end + 1;
  }
  return path;
}

std::string SornHostingSnapshotAddon::NewHoldId() const {
  if (environment_.new_hold_id) return environment_.new_hold_id();
  std::random_device random;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    id += part;
  }
  return id;
}

void SornHostingSnapshotAddon::FillApplicationProperties(
    std::shared_ptr<AppBackup::ItemWriter>& session_item) {
  LogLine(2, "Define backup mode");
  if (IsLegacyMode()) {
    FillApplicationPropertiesLegacyCpanel(*session_item);
  } else {
    FillApplicationPropertiesBinary(session_item);
  }
}

void SornHostingSnapshotAddon::FillApplicationPropertiesLegacyCpanel(
    AppBackup::ItemWriter& session_item) {
  LogLine(2, "Fill data in legacy mode");
  LogLine(1, "Starting filling cPanel metadata");
  const std::string command =
      "/bin/bash " + QuoteForShell(GetFullPath(u"tarvoprecapture")) + " 2>&1";
  const Common::Error error = AppBackup::Tarvo::CreateProcessWaitProcessError(command);
  if (error.HasError()) {
    TraceError(4, error);
    throw error;
  }
  LogLine(1, "cPanel metadata has been dumped, DB is locked");
  std::string content;
  WritePanelInstance(session_item, GetPanelName(), environment_.metadata_path, GetBackupTime(),
                     content)
      ->Close();
  LogLine(2, "cPanel metadata collected, DB is locked");
}

void SornHostingSnapshotAddon::FillApplicationPropertiesBinary(
    std::shared_ptr<AppBackup::ItemWriter>& session_item) {
  LogLine(2, "Fill data in binary mode with: " + ConvertToUtf8(GetAgentName()));
  {
    const std::unique_ptr<posix_dir> current(OpenCurrentDirectory());
    EnsureFileObjectNotNull(FREEZE_SITE, current.get());
    const access_rights rights{0, kWorkDirectoryMode};
    CreateDirectoryRecursively(*current, environment_.work_directory.c_str(), &rights);
    current->SetAccessRights(environment_.work_directory.c_str(), &rights);
    ThrowFileObjectError(FREEZE_SITE, *current);
  }
  const std::string agent = GetFullPath(GetAgentName());
  {
    const std::unique_ptr<posix_dir> current(OpenCurrentDirectory());
    EnsureFileObjectNotNull(FREEZE_SITE, current.get());
    // Unchecked: an agent that cannot be run fails the run below with the shell's status. The
    // narrow path keeps the plug-in path's bytes whatever their encoding. An agent installed with
    // its mode is left untouched (a package's files stay as the package laid them down).
    struct stat status;
    if (::stat(agent.c_str(), &status) != 0 || (status.st_mode & 07777) != kAgentMode) {
      (void)::chmod(agent.c_str(), kAgentMode);
    }
  }
  std::string output;
  // A failed freeze leaves no hold of its own: the agent ends its child on every failure.
  hold_id_.clear();
  const std::string hold_id = NewHoldId();
  const Common::Error error =
      RunAgent("freeze --hold-id " + QuoteForShell(hold_id), kFreezeLogName, output);
  if (error.HasError()) {
    LogLine(4, AppBackup::Tarvo::GetLastOutputLine(output));
    throw error;
  }
  hold_id_ = hold_id;
  metadata_path_ = AgentMetadataPath(output, environment_.metadata_path);
  LogLine(1, "Hosting panel metadata has been dumped, DB is locked");
  WriteMetadata(session_item);
  LogLine(2, "Hosting panel metadata collected, DB is locked");
}

void SornHostingSnapshotAddon::Thaw(AppAware::HostArgument argument) {
  LogLine(2, "Saving changes");
  SornSnapshotAddon::Thaw(argument);
  if (IsLegacyMode()) {
    LogLine(2, "Saving changes in legacy mode");
    LogLine(1, "Starting cPanel SORN finalization");
    // A script that failed may leave the panel locked: the host has to hear of it.
    const Common::Error error = AppBackup::Tarvo::CreateProcessWaitProcessError(
        "/bin/bash " + QuoteForShell(GetFullPath(u"tarvopostcapture")) + " 2>&1");
    if (error.HasError()) throw error;
    LogLine(2, "cPanel DB is unlocked");
    return;
  }
  LogLine(2, "Saving changes in binary mode with: " + ConvertToUtf8(GetAgentName()));
  // The host thaws after every attempted save, also one refused before its freeze or whose
  // freeze failed: a hold or metadata file on the server then is another backup's.
  if (hold_id_.empty()) {
    LogLine(2, "No database hold of this snapshot to end: no thaw run, nothing deleted");
    return;
  }
  const std::string hold_id = std::exchange(hold_id_, std::string());
  std::string output;
  // A failed thaw may leave writes held until the agent's own time-out and the metadata file on
  // the server, or say that the hold ended before it: the host's Thaw fails with the agent's
  // reason, and the snapshot is not to be trusted.
  const Common::Error error =
      RunAgent("thaw --delete-meta --hold-id " + QuoteForShell(hold_id), kThawLogName, output);
  if (error.HasError()) {
    LogLine(4, AppBackup::Tarvo::GetLastOutputLine(output));
    throw error;
  }
  LogLine(2, "Hosting panel DB is unlocked");
}

}  // namespace TarvoBackup
