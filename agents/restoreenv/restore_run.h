#pragma once
// The frame both agents' `restore` runs in: the metadata path of the configuration file wins over
// the flag; the walk runs inside the event "restore"/"restore" under the agent's own code; then,
// on success and failure alike, the run's background tasks are waited for, this restore's working
// area (its archives and dumps included) is cleaned up and the host handle is closed.

#include <cstdint>
#include <functional>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/base/wait_group.h"
#include "agents/core/config_records.h"
#include "agents/core/db.h"
#include "agents/ovra/event_logger.h"
#include "agents/restoreenv/restore_config.h"

namespace agent::restoreenv {

inline constexpr char kRestoreCategory[] = "restore";

base::Error RunRestoreFrame(base::FileSystem& fs, const ovra::LoggerCbk& logger_factory,
                            const core::RecoveryArgs& args, std::int64_t event_code,
                            base::WaitGroup& wg, RestoreConfigBase& config, core::DbConfig& host_db,
                            const std::function<base::Error(ovra::EventLogger&)>& walk);

}  // namespace agent::restoreenv
