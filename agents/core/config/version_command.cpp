#include "agents/core/config/version_command.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "agents/base/write_all.h"

namespace agent::core {

Command& NewVersionCommand(AgentCommand& root, const ovra::VersionInfo& version) {
  Command& cmd = root.AddCommand("version", "Prints full version information");
  cmd.needs_root = false;  // it only prints
  cmd.run = [&version](Command&) {
    return base::WriteAll(STDOUT_FILENO, FormatVersionTable(version), "/dev/stdout");
  };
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

}  // namespace agent::core
