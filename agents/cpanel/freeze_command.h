#pragma once
// The `freeze` command of quill-agent, run by the plug-in before the volume snapshot: clears
// leftover mounts under the agent's mount-point directory, writes the mount-point files,
// collects the cPanel metadata into the metadata archive and holds the database through the
// freeze child, all inside the event log. With --db-freeze-only it is the freeze child itself.
// What it decides: leftover mounts of earlier runs are purged first, so the run starts from a
// clean mount-point directory; one database handle serves every collection pass and is closed
// on every path; signals stop only the freeze child (releasing its hold), never the ordinary
// run, which must finish or fail inside its events.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/core/config/command.h"
#include "agents/core/db/db.h"
#include "agents/core/freeze/freeze_run.h"
#include "agents/cpanel/freeze_config.h"
#include "agents/ovra/event_logger.h"

namespace agent::cpanel {

// The cPanel extension's configuration file.
inline constexpr char kCpanelConfigIni[] =
    "/usr/local/cpanel/base/3rdparty/zuvedezoravaz/srv/config.ini";
// The configuration files of freeze and thaw, in order (a later file wins): both must find the
// same work directory and archive.
inline std::vector<std::string> ConfigFiles() {
  return {core::kCaptureDataConfig, kCpanelConfigIni};
}
// "backup_prepare", "backup_metadata", "backup_database_freeze".
inline constexpr core::FreezeEventCodes kFreezeEvents{5001000000, 5001000100, 5001000001};
// Unmount attempts per mounted directory before the purge gives up.
inline constexpr int kPurgeUnmountAttempts = 5;

// What the freeze needs from outside: the mount check, the database handle's server
// information and the collector. Tests replace them.
struct FreezeDeps {
  std::function<bool(const std::string& path)> is_mounted;
  core::ServerInfoCallback server_info;
  std::function<base::Error(base::FileSystem& fs, FreezeConfig& config)> collect;
};
FreezeDeps DefaultFreezeDeps();

// Registers "freeze" on `root`; its settings come from the capture-data file, the cPanel
// extension's ini file, the environment and the flags.
core::Command& NewFreezeCmd(core::AgentCommand& root, base::FileSystem& fs,
                            ovra::LoggerCbk logger_factory, FreezeDeps deps = DefaultFreezeDeps());

// The command's run once its settings are loaded (core/freeze_run.h): the ordinary run purges,
// writes the mount-point files, then collects and freezes.
base::Error RunFreeze(const base::ContextPtr& ctx, base::FileSystem& fs,
                      const ovra::LoggerCbk& logger_factory, FreezeConfig& config,
                      const FreezeDeps& deps);

// Unmounts and removes the mounted sub-directories of `dir` (name order); a directory whose
// unmount keeps failing ends the purge with a warning. Only a failed removal is an error.
base::Error Purge(base::FileSystem& fs, const std::string& dir,
                  const std::function<bool(const std::string& path)>& is_mounted);

}  // namespace agent::cpanel
