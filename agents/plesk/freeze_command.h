#pragma once
// The `freeze` command of brisk-agent, run by the plug-in before the volume snapshot: writes the
// mount-point files, collects the Plesk metadata through the XML API and the `plesk` tool into
// the metadata archive and holds the database through the freeze child, all inside the event
// log. With --db-freeze-only it is the freeze child itself. Main flow of control.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/result.h"
#include "agents/core/command.h"
#include "agents/core/db.h"
#include "agents/ovra/event_logger.h"
#include "agents/plesk/freeze_config.h"
#include "agents/plesk/xml_api_client.h"

namespace agent::plesk {

inline constexpr char kCaptureDataConfig[] =
    "/var/lib/Velmora/AgentCommData/capture-data-config.sh";
inline constexpr char kPleskConfigIni[] =
    "/usr/local/psa/var/modules/velmora-backup/srv/config.ini";
inline constexpr char kPleskOptConfigIni[] = "/opt/psa/var/modules/velmora-backup/srv/config.ini";

inline constexpr std::int64_t kEventBackupPrepare = 500200000;
inline constexpr std::int64_t kEventBackupMetadata = 5002000100;
inline constexpr std::int64_t kEventBackupDatabaseFreeze = 500200001;

// What the freeze needs from outside; tests replace parts of it.
struct FreezeDeps {
  core::ServerInfoCallback server_info;
  ClientOptions client_options;  // tls_skip_verify is taken from the configuration
};
FreezeDeps DefaultFreezeDeps();

// The XML API's address, found when a run first needs it (the host's name resolved).
using ApiUrlFunc = std::function<base::Result<std::string>()>;

// Registers "freeze" on `root`. `api_url` gives the XML API's address; only the ordinary run asks
// for it, never the freeze child.
core::Command& NewFreezeCommand(core::AgentCommand& root, base::FileSystem& fs,
                                ovra::LoggerCbk logger_factory, ApiUrlFunc api_url,
                                FreezeDeps deps = DefaultFreezeDeps());

// The preparation step: the installation check (a warning), psa.conf (an error ends the
// command) and the configuration files, environment and flags.
base::Error PrepareFreeze(const core::Command& cmd, base::FileSystem& fs, FreezeConfig& config);

// The command's run once its settings are loaded. `ctx` is cancelled by SIGINT and SIGTERM: the
// freeze child releases its hold, the ordinary run's API requests and tools end.
base::Error RunFreeze(const base::ContextPtr& ctx, base::FileSystem& fs,
                      const ovra::LoggerCbk& logger_factory, const ApiUrlFunc& api_url,
                      FreezeConfig& config, const FreezeDeps& deps);

// The ordinary run inside "backup_prepare": mount-point files, database handle, collection and
// freeze loop.
base::Error Freeze(const base::ContextPtr& ctx, base::FileSystem& fs, PleskClient& client,
                   FreezeConfig& config, const FreezeDeps& deps);

}  // namespace agent::plesk
