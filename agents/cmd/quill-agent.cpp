// quill-agent: application-consistent backup and restore for servers run by cPanel.

#include <string>
#include <vector>

#include "agents/base/log.h"
#include "agents/base/open_file_limit.h"
#include "agents/base/signals.h"
#include "agents/cpanel/quill_command.h"
#include "agents/ovra/version_info.h"

#ifndef AGENT_VERSION
#error \
    "the build sets AGENT_VERSION, AGENT_BUILD_NUMBER, AGENT_BUILD_DATE, AGENT_COMMIT_HASH, AGENT_BRANCH_NAME"
#endif

int main(int argc, char** argv) {
  agent::base::InstallSignalHandling();
  if (agent::base::Error err = agent::base::RaiseOpenFileSoftLimit()) {
    agent::base::LogWarn("Failed to raise the NOFILE limit: {}", err.Message());
  }
  static const agent::ovra::VersionInfo version{AGENT_VERSION, AGENT_BUILD_NUMBER, AGENT_BUILD_DATE,
                                                AGENT_COMMIT_HASH, AGENT_BRANCH_NAME};
  auto root = agent::cpanel::NewRootCmd(version, argc > 0 ? argv[0] : "");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (agent::base::Error err = root->Execute(args)) agent::base::LogFatal("{}", err.Message());
  agent::base::ExitProcess(0);
}
