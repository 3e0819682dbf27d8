#include "agents/cpanel/quill_command.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "agents/base/file_system.h"
#include "agents/base/write_all.h"
#include "agents/core/thaw_command.h"
#include "agents/cpanel/event_identity.h"
#include "agents/cpanel/file_copy_command.h"
#include "agents/cpanel/freeze_command.h"

namespace agent::cpanel {
namespace {

base::Error WriteStdout(std::string_view text) {
  return base::WriteAll(STDOUT_FILENO, text, "/dev/stdout");
}

// Built during static initialisation, so a bad constant fails at start, not mid-restore.
const core::VersionConstraints kMinRsync = *core::VersionConstraints::Parse(kMinRsyncVersion);

}  // namespace

const core::VersionConstraints& MinRsyncVersion() { return kMinRsync; }

std::unique_ptr<core::AgentCommand> NewRootCmd(const ovra::VersionInfo& version,
                                               std::string_view argv0) {
  auto root = core::NewAgentCommand(kQuillShortDescription, version, argv0);
  // The sub-commands, in this order: freeze, thaw, file-copy, restore, version.
  static base::OsFileSystem os_fs;
  const ovra::LoggerCbk events = GetEventLogger(VendorVersion, version);
  NewFreezeCmd(*root, os_fs, events);
  core::NewThawCmd(*root, os_fs, events, kCpanelConfigIni);
  NewFileCopyCommand(*root, os_fs);
  NewVersionCommand(*root, version);
  return root;
}

core::Command& NewVersionCommand(core::AgentCommand& root, const ovra::VersionInfo& version) {
  core::Command& cmd = root.AddCommand("version", "Prints full version information");
  cmd.run = [&version](core::Command&) { return WriteStdout(FormatVersionTable(version)); };
  return cmd;
}

std::string FormatVersionTable(const ovra::VersionInfo& version) {
  const std::pair<std::string_view, const std::string&> rows[] = {
      {"Version:", version.Version},      {"Build Number:", version.BuildNumber},
      {"Build Date:", version.BuildDate}, {"Brunch Name:", version.BranchName},
      {"Commit:", version.CommitHash},
  };
  // A column aligner with padding 1: every label cell is as wide as the longest label plus one;
  // the value follows after one more space.
  std::size_t width = 0;
  for (const auto& [label, value] : rows) width = std::max(width, label.size());
  std::string out;
  for (const auto& [label, value] : rows) {
    out += label;
    out.append(width + 1 - label.size(), ' ');
    out += ' ';
    out += value;
    out += '\n';
  }
  return out;
}

}  // namespace agent::cpanel
