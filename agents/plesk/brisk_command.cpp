#include "agents/plesk/brisk_command.h"

#include "agents/base/file_system.h"
#include "agents/core/config/version_command.h"
#include "agents/core/freeze/thaw_command.h"
#include "agents/plesk/freeze_command.h"
#include "agents/plesk/panel_tools.h"
#include "agents/plesk/restore_command.h"

namespace agent::plesk {

std::unique_ptr<core::AgentCommand> NewRootCmd(const ovra::VersionInfo& version,
                                               std::function<base::Result<std::string>()> api_url,
                                               std::string_view argv0) {
  auto root = core::NewAgentCommand(kBriskShortDescription, version, argv0);
  // The sub-commands, in this order: freeze, thaw, restore, version.
  static base::OsFileSystem os_fs;
  const ovra::LoggerCbk events = core::GetEventLogger(kBriskIdentity, VendorVersion, version);
  root->AddCommandWhenNeeded(
      "freeze", [events, api_url](auto& r) { NewFreezeCommand(r, os_fs, events, api_url); });
  root->AddCommandWhenNeeded(
      "thaw", [events](auto& r) { core::NewThawCmd(r, os_fs, events, ConfigFiles()); });
  root->AddCommandWhenNeeded("restore", [events](auto& r) { NewRestoreCommand(r, os_fs, events); });
  // `version` reports the build alone: a host whose name does not resolve still tells what is
  // installed (its freeze says why it cannot reach the panel).
  root->AddCommandWhenNeeded("version",
                             [&version](auto& r) { core::NewVersionCommand(r, version); });
  return root;
}

}  // namespace agent::plesk
