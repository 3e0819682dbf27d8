// brisk-agent: application-consistent backup for servers run by Plesk.

#include <string>
#include <vector>

#include "agents/base/log.h"
#include "agents/base/open_file_limit.h"
#include "agents/base/signals.h"
#include "agents/ovra/version_info.h"
#include "agents/plesk/api_address.h"
#include "agents/plesk/brisk_command.h"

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
  // Every sub-command, version included, needs the XML API's address first.
  auto api_url = agent::plesk::ApiUrlOfThisHost();
  if (!api_url) agent::base::LogFatal("{}", api_url.error().Message());
  auto root = agent::plesk::NewRootCmd(version, *api_url, argc > 0 ? argv[0] : "");
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (agent::base::Error err = root->Execute(args)) agent::base::LogFatal("{}", err.Message());
  agent::base::ExitProcess(0);
}
