// brisk-agent: application-consistent backup for servers run by Plesk.

#include "agents/cmd/agent_main.h"
#include "agents/plesk/api_address.h"
#include "agents/plesk/brisk_command.h"

int main(int argc, char** argv) {
  return agent::cmd::RunAgent(argc, argv, [](const auto& version, const char* program) {
    // Every sub-command, version included, needs the XML API's address first.
    auto api_url = agent::plesk::ApiUrlOfThisHost();
    if (!api_url) agent::base::LogFatal("{}", api_url.error().Message());
    return agent::plesk::NewRootCmd(version, *api_url, program);
  });
}
