/*
 * Builds the command tree by giving the root one builder for each sub-command. A builder runs when
 * its command is needed and fills in the command it is handed, so what it uses must still exist
 * after NewRootCmd has returned.
 */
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
                                               std::string_view argv0, std::string panel_root) {
  auto root = core::NewAgentCommand(kBriskShortDescription, version, argv0);
  // The sub-commands, in this order: freeze, thaw, restore, version.
  static base::OsFileSystem os_fs;
  const ovra::LoggerCbk events = core::GetEventLogger(kBriskIdentity, VendorVersion, version);
  // os_fs is used without a capture, which works because it is static; a local captured by
  // reference would be gone when the builder runs.
  root->AddCommandWhenNeeded("freeze", [events, api_url, panel_root](auto& r) {
    FreezeDeps deps = DefaultFreezeDeps();
    deps.panel_root = panel_root;
    NewFreezeCommand(r, os_fs, events, api_url, std::move(deps));
  });
  root->AddCommandWhenNeeded(
      "thaw", [events](auto& r) { core::NewThawCmd(r, os_fs, events, ConfigFiles()); });
  root->AddCommandWhenNeeded("restore", [events](auto& r) { NewRestoreCommand(r, os_fs, events); });
  // The capture refers to the caller's version object, not to a copy.
  root->AddCommandWhenNeeded("version", [&version, api_url](auto& r) {
    core::Command& version_cmd = core::NewVersionCommand(r, version);
    // A host without an IPv4 address for its name cannot freeze; `version` says so up front.
    version_cmd.pre_run = [api_url](core::Command&) -> base::Error {
      // Only the outcome counts here; the address itself is dropped.
      auto url = api_url();
      return url ? base::Error() : url.error();
    };
  });
  return root;
}

}  // namespace agent::plesk
