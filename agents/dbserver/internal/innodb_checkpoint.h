#pragma once
// Waiting until what the host's InnoDB holds is safe from a crash of its server: until the
// checkpoint has passed everything logged so far, so that a restart replays nothing of it. A
// tablespace imported into one database and then renamed into another is lost when the server
// replays that rename after a crash (MariaDB 10.11): it must be behind the checkpoint first.
// Statements run on the caller's connection. Errors name what was waited for.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "agents/base/error.h"
#include "agents/core/db/sql.h"

namespace agent::dbserver::internal {

struct InnodbLog {
  std::uint64_t lsn = 0;         // "Log sequence number"
  std::uint64_t checkpoint = 0;  // "Last checkpoint at"
};

// A login that may not set innodb_log_checkpoint_now (it lacks SUPER); the error names it and
// the grant it needs.
extern const base::Error kCheckpointRefused;

// The two numbers of the LOG section of SHOW ENGINE INNODB STATUS; none when either is missing.
std::optional<InnodbLog> ParseInnodbLog(std::string_view status);

// Empty when the login may ask for a checkpoint, or when the server has no such switch (its own
// checkpoints are then waited for); kCheckpointRefused otherwise. Changes nothing.
base::Error CheckCheckpointSwitch(core::SqlConn& conn);

// Asks the server for a checkpoint (innodb_log_checkpoint_now, where it has it), then waits until
// its checkpoint has reached the sequence number it logged before the call, for up to `limit`;
// kCheckpointRefused at once for a login that may not ask.
base::Error WaitForCheckpoint(core::SqlConn& conn, std::chrono::milliseconds limit);

}  // namespace agent::dbserver::internal
