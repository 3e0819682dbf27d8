// Deletion of whole backups from the storages of an open session. A backup is named by its backup
// time; storages group backups into chains that go only whole, so a request that would leave part
// of a chain is refused with 0x1650016 "Failed to delete the backups due to dependent backups."
// before anything is removed. Removal is not transactional across storages: a later writer's
// failure leaves what earlier writers removed.
//
// Runs on the caller's thread; `bridge` reads the session's items and is not kept.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "plugin/bridge/active_session.h"
#include "plugin/protocol/session_bridge.h"

namespace AppBackup {

inline constexpr std::uint32_t kDependentBackupsErrorCode = 0x1650016;

using VersionSet = std::set<std::uint64_t>;

// Removes the backups of `backup_times` from every writer of the session.
void DeleteItems(const ActiveSession& session, const std::shared_ptr<ItemStorageBridge>& bridge,
                 const VersionSet& backup_times);
// The backups whose "BackupTime" lies in [low, high]; nothing when low > high.
void DeleteRootsByBackupTime(const ActiveSession& session,
                             const std::shared_ptr<ItemStorageBridge>& bridge, std::uint64_t low,
                             std::uint64_t high);
// The backups whose session items carry these "BackupId" values.
void DeleteSlicesByBackupId(const ActiveSession& session,
                            const std::shared_ptr<ItemStorageBridge>& bridge,
                            const std::vector<Common::Guid>& backup_ids);

// Of `versions`, those whose whole chains are requested.
VersionSet CollectDeletableVersions(const std::vector<std::shared_ptr<ItemStorageReader>>& readers,
                                    const VersionSet& versions);
// The chains of `versions` every reader agrees can go; `dependent` when some requested version
// that a storage maps to a chain had to be left out.
void ResolveDeletableChains(const std::vector<std::shared_ptr<ItemStorageReader>>& readers,
                            const VersionSet& versions, ChainMap& out, bool& dependent);
void MergeVersionMaps(ChainMap& target, const ChainMap& source);
VersionSet CollectMappedVersions(const ChainMap& chains);

}  // namespace AppBackup
