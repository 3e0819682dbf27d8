#pragma once
// The command tree of quill-agent: the shared root command with the cPanel description and the
// sub-commands of quill-agent, registered in one place (NewRootCmd) in the order the help lists
// them. Each sub-command builder takes the root, adds its command and returns it.

#include <memory>
#include <string>
#include <string_view>

#include "agents/core/config/command.h"
#include "agents/core/config/version.h"
#include "agents/ovra/version_info.h"

namespace agent::cpanel {

inline constexpr char kQuillShortDescription[] =
    "Freeze mysql, thaw current freeze, restore for cPanel";

// The host's rsync must satisfy this for account restore; built before the entry runs.
inline constexpr char kMinRsyncVersion[] = ">=3.1.0";
const core::VersionConstraints& MinRsyncVersion();

// `version` must outlive the returned root (the commands keep references to it).
std::unique_ptr<core::AgentCommand> NewRootCmd(const ovra::VersionInfo& version,
                                               std::string_view argv0);

}  // namespace agent::cpanel
