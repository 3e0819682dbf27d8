#pragma once
// The `freeze` command of brisk-agent, run by the plug-in before the volume snapshot: writes the
// mount-point files, collects the Plesk metadata through the XML API and the `plesk` tool into
// the metadata archive and holds the database through the freeze child, all inside the event
// log. With --db-freeze-only it is the freeze child itself. Main flow of control.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/config/command.h"
#include "agents/core/db/db.h"
#include "agents/core/freeze/freeze_run.h"
#include "agents/ovra/event_logger.h"
#include "agents/plesk/freeze_config.h"
#include "agents/plesk/xml_api_client.h"

namespace agent::plesk {

using core::kCaptureDataConfig;
inline constexpr char kPleskConfigIni[] =
    "/usr/local/psa/var/modules/velmora-backup/srv/config.ini";
inline constexpr char kPleskOptConfigIni[] = "/opt/psa/var/modules/velmora-backup/srv/config.ini";
// The configuration files of freeze and thaw, in order (a later file wins): both must find the
// same work directory and archive.
inline std::vector<std::string> ConfigFiles() {
  return {kCaptureDataConfig, kPleskConfigIni, kPleskOptConfigIni};
}

// "backup_prepare", "backup_metadata", "backup_database_freeze".
inline constexpr core::FreezeEventCodes kFreezeEvents{500200000, 5002000100, 500200001};

// What the freeze needs from outside; tests replace parts of it.
struct FreezeDeps {
  core::ServerInfoCallback server_info;
  ClientOptions client_options;  // tls_skip_verify is taken from the configuration
  // The directory Plesk's installation and psa.conf are looked for under (kPleskDirs, kPsaConf).
  std::string panel_root = "/";
};
FreezeDeps DefaultFreezeDeps();

// The XML API's address, found when a run first needs it (the host's name resolved).
using ApiUrlFunc = std::function<base::Result<std::string>()>;

// Registers "freeze" on `root`. `api_url` gives the XML API's address; only the ordinary run asks
// for it, never the freeze child.
core::Command& NewFreezeCommand(core::AgentCommand& root, base::FileSystem& fs,
                                ovra::LoggerCbk logger_factory, ApiUrlFunc api_url,
                                FreezeDeps deps = DefaultFreezeDeps());

// The preparation step: the installation check (a warning) and psa.conf (an error ends the
// command), both under `panel_root`, then the configuration files, environment and flags.
base::Error PrepareFreeze(const core::Command& cmd, base::FileSystem& fs, FreezeConfig& config,
                          const std::string& panel_root = "/");

// The command's run once its settings are loaded (core/freeze_run.h): the ordinary run makes the
// XML API's client, writes the mount-point files, then collects and freezes; `ctx` ending also
// ends its API requests.
base::Error RunFreeze(const base::ContextPtr& ctx, base::FileSystem& fs,
                      const ovra::LoggerCbk& logger_factory, const ApiUrlFunc& api_url,
                      FreezeConfig& config, const FreezeDeps& deps);

}  // namespace agent::plesk
