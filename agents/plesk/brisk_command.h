#pragma once
// The command tree of brisk-agent: the shared root command with the Plesk description and the
// sub-commands freeze, thaw, restore and version, registered in one place (NewRootCmd).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agents/base/result.h"
#include "agents/core/config/command.h"
#include "agents/core/config/event_identity.h"
#include "agents/ovra/version_info.h"

namespace agent::plesk {

inline constexpr char kBriskShortDescription[] =
    "Freeze mysql, thaw current freeze, restore for Plesk";
inline constexpr core::EventIdentity kBriskIdentity{"Velmora Brisk Agent", "PLESK"};

// `version` must outlive the returned root (the commands keep references to it). `api_url`
// finds the XML API's address: freeze and version ask for it, thaw and restore never do, so a
// host name that stops resolving cannot keep a hold in place. `panel_root`: where freeze looks
// for Plesk's installation (tests give a directory of their own).
std::unique_ptr<core::AgentCommand> NewRootCmd(const ovra::VersionInfo& version,
                                               std::function<base::Result<std::string>()> api_url,
                                               std::string_view argv0,
                                               std::string panel_root = "/");

}  // namespace agent::plesk
