#include "agents/cpanel/quill_command.h"

#include "agents/base/file_system.h"
#include "agents/core/config/version_command.h"
#include "agents/core/freeze/thaw_command.h"
#include "agents/cpanel/event_identity.h"
#include "agents/cpanel/file_copy_command.h"
#include "agents/cpanel/freeze_command.h"
#include "agents/cpanel/restore_command.h"

namespace agent::cpanel {
namespace {

// Built during static initialisation, so a bad constant fails at start, not mid-restore.
const core::VersionConstraints kMinRsync = *core::VersionConstraints::Parse(kMinRsyncVersion);

}  // namespace

const core::VersionConstraints& MinRsyncVersion() { return kMinRsync; }

std::unique_ptr<core::AgentCommand> NewRootCmd(const ovra::VersionInfo& version,
                                               std::string_view argv0) {
  auto root = core::NewAgentCommand(kQuillShortDescription, version, argv0);
  // The sub-commands, in this order: freeze, thaw, file-copy, restore, version.
  static base::OsFileSystem os_fs;
  const ovra::LoggerCbk events = core::GetEventLogger(kQuillIdentity, VendorVersion, version);
  NewFreezeCmd(*root, os_fs, events);
  core::NewThawCmd(*root, os_fs, events, kCpanelConfigIni);
  NewFileCopyCommand(*root, os_fs);
  NewRestoreCommand(*root, os_fs, events);
  core::NewVersionCommand(*root, version);
  return root;
}

}  // namespace agent::cpanel
