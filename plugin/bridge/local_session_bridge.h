// `CreateLocalArchiveSessionBridge`: the in-process session bridge. `Open` reaches the session's
// place through the access environment, stacks the cache, thread-safe and cancel-checking
// decorators over it, opens the storages of the strategy's storage factory, wraps them in the
// common item storage and ties them with a coordinator; reads then go to a local read session and
// writes to a write session over the storages' item writers. `Close` (true) saves and commits an
// append session, or commits a deletion session only when every step succeeded.
//
// Open modes: the mode number is the mode without bit 31; 0 reads, 1, 3 and 4 append (3 starts a
// new chain), 2 deletes. `Open` and `Close` must not overlap the other operations, except
// `Cancel`, which may come from any thread at any time. Failures are thrown `Common::Error`s; a
// failed `Open` leaves the bridge closed.
#pragma once

#include <cstdint>
#include <memory>

#include "plugin/places/place_access.h"
#include "plugin/protocol/session_bridge.h"

namespace AppBackup {

inline constexpr std::uint32_t kArchiveAlreadyOpenErrorCode = 0x15E0007;
inline constexpr std::uint32_t kOperationNotPermittedErrorCode = 0x15E0008;
inline constexpr std::uint32_t kArchiveNameEmptyErrorCode = 0x1650001;
inline constexpr std::uint32_t kDataStoresOpenFailedErrorCode = 0x1650018;
// Each storage file the session reads goes through one block cache of this many blocks.
inline constexpr std::uint32_t kSessionBlockBytes = 262144;
inline constexpr std::uint32_t kSessionBlockCount = 32;

// `raw_access` may be null; when given, its bottleneck updater reaches every storage.
std::shared_ptr<ArchiveSessionBridge> CreateLocalArchiveSessionBridge(
    std::shared_ptr<ArchivePlaceAccessEnvironment> environment,
    std::shared_ptr<RawArchiveAccessEnvironment> raw_access);

}  // namespace AppBackup
