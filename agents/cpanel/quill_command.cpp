#include "agents/cpanel/quill_command.h"

#include "agents/base/file_system.h"
#include "agents/core/config/version_command.h"
#include "agents/core/freeze/thaw_command.h"
#include "agents/cpanel/event_identity.h"
#include "agents/cpanel/file_copy_command.h"
#include "agents/cpanel/freeze_command.h"
#include "agents/cpanel/restore_command.h"

namespace agent::cpanel {

// Parsed on first use, not at every start: thaw's start holds the sites' writes. A unit test
// parses it, so a bad constant fails there.
const core::VersionConstraints& MinRsyncVersion() {
  static const core::VersionConstraints kMinRsync =
      *core::VersionConstraints::Parse(kMinRsyncVersion);
  return kMinRsync;
}

std::unique_ptr<core::AgentCommand> NewRootCmd(const ovra::VersionInfo& version,
                                               std::string_view argv0) {
  auto root = core::NewAgentCommand(kQuillShortDescription, version, argv0);
  // The sub-commands, in this order: freeze, thaw, file-copy, restore, version.
  static base::OsFileSystem os_fs;
  const ovra::LoggerCbk events = core::GetEventLogger(kQuillIdentity, VendorVersion, version);
  root->AddCommandWhenNeeded("freeze", [events](auto& r) { NewFreezeCmd(r, os_fs, events); });
  root->AddCommandWhenNeeded(
      "thaw", [events](auto& r) { core::NewThawCmd(r, os_fs, events, ConfigFiles()); });
  root->AddCommandWhenNeeded("file-copy", [](auto& r) { NewFileCopyCommand(r, os_fs); });
  root->AddCommandWhenNeeded("restore", [events](auto& r) { NewRestoreCommand(r, os_fs, events); });
  root->AddCommandWhenNeeded("version",
                             [&version](auto& r) { core::NewVersionCommand(r, version); });
  return root;
}

}  // namespace agent::cpanel
