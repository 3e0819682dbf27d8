#pragma once
// Whether the file system of the host's data directory has room for a database staged beside the
// live one: the live tables stay until the swap, so the staged copy needs room of its own, and a
// full data directory fails the load and can take the host's whole server down (InnoDB aborts
// when it cannot write its rollback). Asked before anything is staged; it changes nothing.

#include <cstdint>
#include <string>

#include "agents/base/error.h"
#include "agents/base/file_system.h"
#include "agents/restoreenv/restore_config.h"

namespace agent::dbserver::internal {

// The room staging `bytes` asks for: a fifth more, for what a load writes beyond the backup's
// files (undo, the sort files of its indexes), and 64 MiB besides, left to the host's sites and
// server meanwhile. Saturates instead of wrapping.
std::uint64_t RoomNeeded(std::uint64_t bytes);

// Empty when `free` bytes hold RoomNeeded(`bytes`); else a refusal of `database` that gives both
// figures and `data_dir`.
base::Error CheckRoom(const std::string& database, const std::string& data_dir, std::uint64_t bytes,
                      std::uint64_t free);

// The backup's size of `source` (the larger of its files in the backup's data directory and the
// data and indexes its private server counts for its tables) against the room left to unprivileged
// writers (the host's server among them) on the file system of the host's data directory, for a
// restore into `target` (CheckRoom).
base::Error CheckStagingRoom(base::FileSystem& fs, restoreenv::RestoreConfigBase& config,
                             const std::string& target, const std::string& source);

}  // namespace agent::dbserver::internal
