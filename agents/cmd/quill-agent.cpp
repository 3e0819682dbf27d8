// quill-agent: application-consistent backup and restore for servers run by cPanel.

#include "agents/cmd/agent_main.h"
#include "agents/cpanel/quill_command.h"

int main(int argc, char** argv) {
  return agent::cmd::RunAgent(argc, argv, [](const auto& version, const char* program) {
    return agent::cpanel::NewRootCmd(version, program);
  });
}
