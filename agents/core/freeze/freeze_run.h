#pragma once
// The run both agents' `freeze` shares: the freeze child's own run, or the ordinary run inside
// "backup"/"backup_prepare", where the panel readies the host, one live-server handle serves every
// collection pass of the freeze road (freeze_loop.h) and is closed on every path. What differs
// between the panels comes through FreezePanel. Main thread; errors are returned as the steps
// give them.

#include <cstdint>
#include <functional>

#include "agents/base/context.h"
#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/core/config/config_records.h"
#include "agents/core/db/db.h"
#include "agents/ovra/event_logger.h"

namespace agent::core {

// A settings file both agents' freeze reads first, before the panel extension's ini files.
inline constexpr char kCaptureDataConfig[] =
    "/var/lib/Velmora/AgentCommData/capture-data-config.sh";

// The line an ordinary run that succeeded writes on standard output, followed by the path of the
// metadata archive it put in place: the settings (meta_output, the app section's
// client_meta_path) may move it, and the plug-in reads it where this line says.
inline constexpr char kMetadataArchiveLine[] = "Metadata archive: ";

// What a panel brings to the ordinary run; called in the order below, on the run's thread.
class FreezePanel {
 public:
  virtual ~FreezePanel() = default;
  // Opens what the collection talks to, once the event log is open and before
  // "backup_prepare" starts; a failure ends the run outside that event.
  virtual base::Error Connect(const base::ContextPtr& ctx) = 0;
  // Readies the host inside "backup_prepare", before the live server's handle opens.
  virtual base::Error Prepare(base::FileSystem& fs) = 0;
  // One collection pass into the metadata archive; the freeze record's Database is open.
  virtual base::Error Collect(base::FileSystem& fs) = 0;
};

// The event codes of a panel's freeze.
struct FreezeEventCodes {
  std::int64_t prepare = 0;
  std::int64_t metadata = 0;
  std::int64_t database_freeze = 0;
};

// The command's run once its settings are loaded. `ctx` is cancelled by SIGINT and SIGTERM: the
// freeze child then releases its hold, the ordinary run stops ("freeze interrupted"). Outside
// tools started without a context of their own get no longer than FreezeCallTimeLimit. An invalid
// hold id (freeze_lock_file.h) ends it before anything is touched.
base::Error RunFreeze(const base::ContextPtr& ctx, base::FileSystem& fs,
                      const ovra::LoggerCbk& logger_factory, FreezeConfigBase& config,
                      const ServerInfoCallback& server_info, FreezePanel& panel,
                      const FreezeEventCodes& codes);

// Runs `run` with a context that SIGINT and SIGTERM cancel, for the whole run: in the freeze
// child the signals release the hold; in the ordinary run they stop it, the freeze child killed,
// its failure marked with the signal (base::RunUntilSignal).
base::Error WithStopSignals(const std::function<base::Error(const base::ContextPtr& ctx)>& run);

}  // namespace agent::core
