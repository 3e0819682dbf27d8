#include "agents/plesk/brisk_command.h"

#include "agents/base/file_system.h"
#include "agents/core/thaw_command.h"
#include "agents/core/version_command.h"
#include "agents/plesk/freeze_command.h"
#include "agents/plesk/plesk_tools.h"
#include "agents/plesk/restore_command.h"

namespace agent::plesk {

std::unique_ptr<core::AgentCommand> NewRootCmd(const ovra::VersionInfo& version,
                                               std::string api_url, std::string_view argv0) {
  auto root = core::NewAgentCommand(kBriskShortDescription, version, argv0);
  // The sub-commands, in this order: freeze, thaw, restore, version.
  static base::OsFileSystem os_fs;
  const ovra::LoggerCbk events = core::GetEventLogger(kBriskIdentity, VendorVersion, version);
  NewFreezeCommand(*root, os_fs, events, std::move(api_url));
  core::NewThawCmd(*root, os_fs, events, kPleskConfigIni);
  NewRestoreCommand(*root, os_fs, events);
  core::NewVersionCommand(*root, version);
  return root;
}

}  // namespace agent::plesk
