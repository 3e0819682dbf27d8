// brisk-agent: application-consistent backup for servers run by Plesk.

#include "agents/cmd/agent_main.h"
#include "agents/plesk/api_address.h"
#include "agents/plesk/brisk_command.h"

int main(int argc, char** argv) {
  return agent::cmd::RunAgent(argc, argv, [](const auto& version, const char* program) {
    return agent::plesk::NewRootCmd(version, agent::plesk::ApiUrlOfThisHost, program);
  });
}
