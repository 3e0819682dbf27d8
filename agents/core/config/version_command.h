#pragma once
// The "version" sub-command of both agents: the build's version record as five aligned lines on
// standard output.

#include <string>

#include "agents/core/config/command.h"
#include "agents/ovra/version_info.h"

namespace agent::core {

// Registers "version" on `root`; `version` must outlive the command.
Command& NewVersionCommand(AgentCommand& root, const ovra::VersionInfo& version);

// The five aligned lines of the version table.
std::string FormatVersionTable(const ovra::VersionInfo& version);

}  // namespace agent::core
